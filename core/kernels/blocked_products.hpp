// Large matrix products split into fixed blocks of rows and run on the worker pool, each block a
// single-threaded BLAS call. Block boundaries depend only on the sizes, never on the number of
// workers, and reductions over rows add the blocks' partial results in block order, so the results
// are the same with one worker or many.
#pragma once

#include <cstddef>
#include <vector>

namespace qov {

// c (n x m) = a (n x k) * b^T where b is m x k; all row-major.
void product_abt(const float* a, std::size_t n, std::size_t k, const float* b, std::size_t m,
                 float* c);

// c (n x m) = a (n x k) * b where b is k x m; all row-major.
void product_ab(const float* a, std::size_t n, std::size_t k, const float* b, std::size_t m,
                float* c);

// a^T b for a (n x ka) and b (n x kb): a ka x kb row-major result, summed over fixed row blocks
// in block order.
std::vector<float> product_atb(const float* a, std::size_t ka, const float* b, std::size_t kb,
                               std::size_t n);

// The Gram matrix (x - mean)^T (x - mean) of the n x d rows, centred block by block.
std::vector<float> centred_gram(const float* x, std::size_t n, std::size_t d,
                                const std::vector<float>& mean);

}  // namespace qov
