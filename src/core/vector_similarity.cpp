// Cosine similarity and score ranking. No Python, no I/O.
#include "core/vector_similarity.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::core {

// The sums below must stay plain: no fused multiply-add (the product is rounded before the
// addition) and no reassociation. GCC contracts a * b + c into an FMA even in ISO mode when the
// target has one, so contraction is switched off for this function.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
double cosine_similarity(std::span<const double> a, std::span<const double> b) noexcept {
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na <= 0.0 || nb <= 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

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
