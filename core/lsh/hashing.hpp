// Hashing kernels: random unit hyperplanes, the sign hash, power iteration with deflation and the
// PCA step. Deterministic functions of their inputs and seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/kernels/rng.hpp"

namespace qov {

enum class ComputeBackend { kCpu };

// "auto" and "cpu" select the CPU; "gpu" and anything else are refused.
Result<ComputeBackend> parse_backend(std::string_view name);

// num_bits x dim hyperplanes drawn column by column from g, each row scaled to unit length.
// Advances g by exactly num_bits * dim words.
Matrix generate_random_hyperplanes(std::size_t dim, ChaCha8& g, std::size_t num_bits);

// Rows per block of the products behind hash_embeddings: a row's projections are computed in the
// block of this many rows that holds it, counted from row 0.
inline constexpr std::size_t kHashBlockRows = 2048;

// Projections P = X * planes^T (n x planes.rows, row-major), using the first x.d columns of each
// hyperplane row; one matrix product per block of rows.
std::vector<float> project_rows(const RowBlock& x, const Matrix& planes);

// Bucket id of every row: bit c set when the projection on hyperplane row c is strictly positive.
// Uses the first x.d columns of each hyperplane row; requires planes.rows <= 64 and
// planes.cols >= x.d.
std::vector<std::uint64_t> hash_embeddings(const RowBlock& x, const Matrix& planes);

struct EigenDecomposition {
  std::vector<std::vector<float>> vectors;  // extraction order
  std::vector<float> values;
};

// Leading `components` eigenvectors of the symmetric d x d row-major matrix c, with start vectors
// drawn from generator_from_seed(seed + 999).
EigenDecomposition power_iteration(const float* c, std::size_t d, std::size_t components,
                                   std::size_t iterations, std::uint64_t seed);

struct PcaResult {
  Matrix hyperplanes;  // v rows of the input's width
  float variance_share = 0.0f;
  std::vector<float> eigenvalues;
};

// PCA of the m x d block: centre, Gram matrix, power iteration for min(d, k, m - 1) components.
// With m <= 1 or d == 0 it falls back to k random hyperplanes of width embedding_dim drawn from
// generator_from_seed(seed).
PcaResult compute_pca(const RowBlock& x, std::size_t k, std::uint64_t seed,
                      std::size_t embedding_dim);

}  // namespace qov
