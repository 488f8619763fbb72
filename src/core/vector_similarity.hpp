// Cosine similarity over dense vectors and the descending ranking of scores, as commit search
// uses them. Double precision throughout; sums follow CPython's float sum(). No Python, no I/O.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::core {

/// Running float sum with Neumaier's compensation, step for step what CPython 3.12's built-in
/// sum() does over floats, so a score computed here equals the host's sum()-based formula.
class CompensatedSum {
 public:
  /// Neumaier's improved Kahan-Babuska step, as in CPython's builtin_sum_impl: the low-order part
  /// lost in sum_ + x is recovered from whichever operand has the larger magnitude (a select
  /// rather than a branch; the arithmetic is the same). Inline: it runs once per element.
  void add(double x) noexcept {
    const double t = sum_ + x;
    const bool sum_larger = (sum_ < 0 ? -sum_ : sum_) >= (x < 0 ? -x : x);
    const double hi = sum_larger ? sum_ : x;
    const double lo = sum_larger ? x : sum_;
    compensation_ += (hi - t) + lo;
    sum_ = t;
  }
  double value() const noexcept;

 private:
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

/// dot(a, b) / (|a| * |b|) over the first min(|a|, |b|) elements. 0.0 when either span is empty
/// or either squared norm is not above zero.
double cosine_similarity(std::span<const double> a, std::span<const double> b) noexcept;

/// Positions of `scores` ordered by score, highest first; equal scores keep their input order
/// (a stable sort), NaN scores come after every number. At most `limit` positions are returned.
std::vector<std::size_t> rank_descending(std::span<const double> scores, std::size_t limit);

}  // namespace qv::core
