// The searcher's dot product with its fixed eight-lane summation order, which makes scores and
// routing margins reproducible bit for bit:
//   1. acc[j] += a[8t + j] * b[8t + j] for every full block t of eight (product rounded, then
//      added; the core is compiled without multiply-add contraction);
//   2. s = ((((((acc[0] + acc[1]) + acc[2]) + acc[3]) + acc[4]) + acc[5]) + acc[6]) + acc[7];
//   3. s += a[e] * b[e] for the remaining elements in order.
// The eight accumulators are exactly one 8-float SIMD register. Scoring several rows against one
// query runs one register per row, so the rows' sums proceed side by side without changing any
// row's order.
#pragma once

#include <cstddef>

#include "core/kernels/simd.hpp"

namespace qov {

namespace lane_detail {

using Lanes8 = simd::Lanes<8>;

inline float fold8(Lanes8 acc) {
  float s = acc[0];
  for (int j = 1; j < 8; ++j) s = s + acc[j];
  return s;
}

}  // namespace lane_detail

// The dot product of each of R rows with q, in the order above, one register of eight sums per
// row: the rows' dependent sums proceed side by side.
// When `ahead` is given (R row pointers), those rows are fetched into the cache along the way,
// one 64-byte line of each per 16 values summed, so the next rows are there when their turn comes.
template <int R>
inline void dot8_rows(const float* const rows[R], const float* q, std::size_t m, float out[R],
                      const float* const* ahead = nullptr) {
  using namespace lane_detail;
  const std::size_t m8 = m & ~static_cast<std::size_t>(7);
  Lanes8 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = Lanes8{};
  for (std::size_t i = 0; i < m8; i += 8) {
    if (ahead != nullptr && (i & 15) == 0) {
      for (int r = 0; r < R; ++r) __builtin_prefetch(ahead[r] + i);
    }
    const Lanes8 qv = simd::load<Lanes8>(q + i);
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + simd::load<Lanes8>(rows[r] + i) * qv;
  }
  for (int r = 0; r < R; ++r) {
    float s = fold8(acc[r]);
    for (std::size_t e = m8; e < m; ++e) s = s + rows[r][e] * q[e];
    out[r] = s;
  }
}

}  // namespace qov
