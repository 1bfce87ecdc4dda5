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
#include <cstdint>

#include "core/kernels/dispatch.hpp"

namespace qov {

// The dot product of each of R rows (R = 4 or 8) with q, in the order above, one register of
// eight sums per row: the rows' dependent sums proceed side by side. The work runs in the kernel
// variant chosen for this CPU.
// When `ahead` is given (R row pointers), those rows are fetched into the cache along the way,
// one 64-byte line of each per 16 values summed, so the next rows are there when their turn comes.
template <int R>
inline void dot8_rows(const float* const rows[R], const float* q, std::size_t m, float out[R],
                      const float* const* ahead = nullptr) {
  static_assert(R == 4 || R == 8, "rows are scored four or eight at a time");
  if constexpr (R == 4) {
    kernels().dot8_rows4(rows, q, m, out, ahead);
  } else {
    kernels().dot8_rows8(rows, q, m, out, ahead);
  }
}

// dot8_rows of the rows each scaled by scale[r] first: bit for bit the scores of a copy of the
// rows whose values were multiplied by their row's factor beforehand, in float32.
template <int R>
inline void dot8_rows_scaled(const float* const rows[R], const float scale[R], const float* q,
                             std::size_t m, float out[R], const float* const* ahead = nullptr) {
  static_assert(R == 4 || R == 8, "rows are scored four or eight at a time");
  if constexpr (R == 4) {
    kernels().dot8_rows4_scaled(rows, scale, q, m, out, ahead);
  } else {
    kernels().dot8_rows8_scaled(rows, scale, q, m, out, ahead);
  }
}

// dot8_rows of rows stored as float16 values, widened exactly: bit for bit dot8_rows of float32
// rows holding the same values.
template <int R>
inline void dot8_rows_halves(const std::uint16_t* const rows[R], const float* q, std::size_t m,
                             float out[R], const std::uint16_t* const* ahead = nullptr) {
  static_assert(R == 4 || R == 8, "rows are scored four or eight at a time");
  if constexpr (R == 4) {
    kernels().dot8_rows4_halves(rows, q, m, out, ahead);
  } else {
    kernels().dot8_rows8_halves(rows, q, m, out, ahead);
  }
}

// dot8_rows_halves with each widened value multiplied by scale[r] first: bit for bit
// dot8_rows_scaled of float32 rows holding the widened values.
template <int R>
inline void dot8_rows_halves_scaled(const std::uint16_t* const rows[R], const float scale[R],
                                    const float* q, std::size_t m, float out[R],
                                    const std::uint16_t* const* ahead = nullptr) {
  static_assert(R == 4 || R == 8, "rows are scored four or eight at a time");
  if constexpr (R == 4) {
    kernels().dot8_rows4_halves_scaled(rows, scale, q, m, out, ahead);
  } else {
    kernels().dot8_rows8_halves_scaled(rows, scale, q, m, out, ahead);
  }
}

// dot8_rows_scaled<8> and dot8_rows_halves_scaled<8> that also store each row's scaled values,
// row r's from keep + r * stride: bit for bit what the scaled products multiply by the query, so
// dot8_rows of that copy scores further queries as the scaled products would.
inline void dot8_rows_scaled_keep(const float* const rows[8], const float scale[8], const float* q,
                                  std::size_t m, float out[8], const float* const* ahead,
                                  float* keep, std::size_t stride) {
  kernels().dot8_rows8_scaled_keep(rows, scale, q, m, out, ahead, keep, stride);
}

inline void dot8_rows_scaled_keep(const std::uint16_t* const rows[8], const float scale[8],
                                  const float* q, std::size_t m, float out[8],
                                  const std::uint16_t* const* ahead, float* keep,
                                  std::size_t stride) {
  kernels().dot8_rows8_halves_scaled_keep(rows, scale, q, m, out, ahead, keep, stride);
}

}  // namespace qov
