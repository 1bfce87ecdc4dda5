// Single-precision CBLAS entry points used by the kernels. The OpenBLAS build we link prefixes its
// symbols with "scipy_"; this header is the only place that knows it. BLAS takes 32-bit sizes, so
// callers keep every size below 2^31 (products over more rows are split into row blocks).
#pragma once

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cstddef>

namespace qov::blas {

constexpr std::size_t kMaxDim = 0x7fffffff;

// BLAS runs single-threaded inside whichever task calls it: the worker pool supplies the
// parallelism by splitting large products into fixed blocks, so every product comes out the same
// whatever the number of workers (a multi-threaded BLAS may split a sum differently per thread
// count). Called by every wrapper; the setting is made once per process.
inline void use_single_thread() {
  static const bool once = [] {
    scipy_openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

// C (m x n) = A (m x k, row-major) * B^T where B is n x k row-major.
inline void gemm_abt(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b,
                     float* c) {
  use_single_thread();
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m),
                    static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a,
                    static_cast<blasint>(k), b, static_cast<blasint>(k), 0.0f, c,
                    static_cast<blasint>(n));
}

// C (k x k) = A^T A + beta C where A is m x k row-major.
inline void gemm_ata(std::size_t m, std::size_t k, const float* a, float beta, float* c) {
  use_single_thread();
  scipy_cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<blasint>(k),
                    static_cast<blasint>(k), static_cast<blasint>(m), 1.0f, a,
                    static_cast<blasint>(k), a, static_cast<blasint>(k), beta, c,
                    static_cast<blasint>(k));
}

// y = A x with A an n x n row-major matrix.
inline void gemv_square(std::size_t n, const float* a, const float* x, float* y) {
  use_single_thread();
  scipy_cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(n),
                    1.0f, a, static_cast<blasint>(n), x, 1, 0.0f, y, 1);
}

inline float dot(std::size_t n, const float* x, const float* y) {
  use_single_thread();
  return scipy_cblas_sdot(static_cast<blasint>(n), x, 1, y, 1);
}

// General row-major product C (m x n) = op(A) * op(B), op(A) being m x k and op(B) k x n.
inline void gemm(bool trans_a, bool trans_b, std::size_t m, std::size_t n, std::size_t k,
                 const float* a, const float* b, float* c) {
  use_single_thread();
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill_n(c, m * n, 0.0f);
    return;
  }
  const auto lda = static_cast<blasint>(trans_a ? m : k);
  const auto ldb = static_cast<blasint>(trans_b ? k : n);
  scipy_cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans,
                    trans_b ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
                    static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, lda, b, ldb, 0.0f, c,
                    static_cast<blasint>(n));
}

// Singular value decomposition of the square row-major matrix a (n x n, overwritten):
// a = u * diag(s) * vt. Returns false when LAPACK reports a failure.
inline bool svd_square(std::size_t n, float* a, float* s, float* u, float* vt) {
  use_single_thread();
  const auto ln = static_cast<lapack_int>(n);
  return scipy_LAPACKE_sgesdd(LAPACK_ROW_MAJOR, 'A', ln, ln, a, ln, s, u, ln, vt, ln) == 0;
}

}  // namespace qov::blas
