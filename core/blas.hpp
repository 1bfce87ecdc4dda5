// Single-precision CBLAS entry points used by the kernels. The OpenBLAS build we link prefixes its
// symbols with "scipy_"; this header is the only place that knows it. BLAS takes 32-bit sizes, so
// callers keep every size below 2^31 (products over more rows are split into row blocks).
#pragma once

#include <cblas.h>

#include <cstddef>

namespace qov::blas {

constexpr std::size_t kMaxDim = 0x7fffffff;

// C (m x n) = A (m x k, row-major) * B^T where B is n x k row-major.
inline void gemm_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b,
                     float* c) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m),
                    static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a,
                    static_cast<blasint>(k), b, static_cast<blasint>(k), 0.0f, c,
                    static_cast<blasint>(n));
}

// C (k x k) = A^T A + beta C where A is m x k row-major.
inline void gemm_ata(std::size_t m, std::size_t k, const float* a, float beta, float* c) {
  scipy_cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<blasint>(k),
                    static_cast<blasint>(k), static_cast<blasint>(m), 1.0f, a,
                    static_cast<blasint>(k), a, static_cast<blasint>(k), beta, c,
                    static_cast<blasint>(k));
}

// y = A x with A an n x n row-major matrix.
inline void gemv_square(std::size_t n, const float* a, const float* x, float* y) {
  scipy_cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n),
                    static_cast<blasint>(n), 1.0f, a, static_cast<blasint>(n), x, 1, 0.0f, y, 1);
}

inline float dot(std::size_t n, const float* x, const float* y) {
  return scipy_cblas_sdot(static_cast<blasint>(n), x, 1, y, 1);
}

}  // namespace qov::blas
