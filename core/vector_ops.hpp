// Small per-row kernels whose summation order is fixed: every sum runs in float32 from index 0
// upward with a separate multiply and add. They are compiled without FMA contraction, so the
// compiler may vectorise across independent rows but never reorders a sum.
#pragma once

#include <cmath>
#include <cstddef>

namespace qov {

// Sum of x[j] * y[j] for j = 0 .. d-1, accumulated in float32 in index order.
inline float dot_ordered(const float* x, const float* y, std::size_t d) {
  float s = 0.0f;
  for (std::size_t j = 0; j < d; ++j) s += x[j] * y[j];
  return s;
}

// Writes x / |x| into out when the ordered squared norm is positive; otherwise copies x.
// `out` may alias `x`.
inline void normalise_into(const float* x, std::size_t d, float* out) {
  const float s = dot_ordered(x, x, d);
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (std::size_t j = 0; j < d; ++j) out[j] = x[j] / norm;
  } else if (out != x) {
    for (std::size_t j = 0; j < d; ++j) out[j] = x[j];
  }
}

}  // namespace qov
