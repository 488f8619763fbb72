// Cosine similarity over dense vectors and the descending ranking of scores, as commit search
// uses them. Double precision throughout. No Python, no I/O.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::core {

/// dot(a, b) / (|a| * |b|) over the first min(|a|, |b|) elements. 0.0 when either span is empty
/// or either squared norm is not above zero. Each sum is a plain left-to-right double sum, every
/// product rounded before it is added (what `s += x * y` gives in Python).
double cosine_similarity(std::span<const double> a, std::span<const double> b) noexcept;

/// Positions of `scores` ordered by score, highest first; equal scores keep their input order
/// (a stable sort), NaN scores come after every number. At most `limit` positions are returned.
std::vector<std::size_t> rank_descending(std::span<const double> scores, std::size_t limit);

}  // namespace qv::core
