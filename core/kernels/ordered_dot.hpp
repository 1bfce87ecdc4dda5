// The ordered dot product: every sum runs in float32 from index 0 upward with a separate multiply
// and add. Callers are compiled without FMA contraction, so the compiler may vectorise across
// independent rows but never reorders a sum.
#pragma once

#include <cstddef>

namespace qov {

// Sum of x[j] * y[j] for j = 0 .. d-1, accumulated in float32 in index order.
inline float dot_ordered(const float* x, const float* y, std::size_t d) {
  float s = 0.0f;
  for (std::size_t j = 0; j < d; ++j) s += x[j] * y[j];
  return s;
}

// For each of n rows: dq[j] = dot_ordered(q, rows[j], m) and rr[j] = dot_ordered(rows[j],
// rows[j], m), bit for bit, with the rows' sums side by side in the kernel variant chosen for this
// CPU.
void dots_and_squared_norms(const float* const* rows, std::size_t n, const float* q, std::size_t m,
                            float* dq, float* rr);

}  // namespace qov
