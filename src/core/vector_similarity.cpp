// Cosine similarity and score ranking. No Python, no I/O.
#include "core/vector_similarity.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::core {

double CompensatedSum::value() const noexcept {
  // CPython leaves the compensation out when it is zero or not finite, so an infinite or
  // overflowed sum stays what it is instead of turning into NaN.
  if (compensation_ != 0.0 && std::isfinite(compensation_)) return sum_ + compensation_;
  return sum_;
}

double cosine_similarity(std::span<const double> a, std::span<const double> b) noexcept {
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  CompensatedSum dot, na, nb;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i];
    const double y = b[i];
    dot.add(x * y);
    na.add(x * x);
    nb.add(y * y);
  }
  const double sa = na.value();
  const double sb = nb.value();
  if (sa <= 0.0 || sb <= 0.0) return 0.0;
  return dot.value() / (std::sqrt(sa) * std::sqrt(sb));
}

std::vector<std::size_t> rank_descending(std::span<const double> scores, std::size_t limit) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A strict weak order even with NaN in the input: NaN ranks below every number.
  auto higher = [&](std::size_t l, std::size_t r) {
    const double x = scores[l];
    const double y = scores[r];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  };
  std::stable_sort(order.begin(), order.end(), higher);
  if (order.size() > limit) order.resize(limit);
  return order;
}

}  // namespace qv::core
