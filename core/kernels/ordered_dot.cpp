/*
 * Passes the ordered dot products and squared norms to the kernel variant chosen for this CPU.
 */
#include "core/kernels/ordered_dot.hpp"

#include "core/kernels/dispatch.hpp"

namespace qov {

void dots_and_squared_norms(const float* const* rows, std::size_t n, const float* q, std::size_t m,
                            float* dq, float* rr) {
  kernels().dots_and_squared_norms(rows, n, q, m, dq, rr);
}

}  // namespace qov
