/*
 * Builds projection directions and hashes rows into bucket ids by the signs of their projections.
 * Directions come either from seeded uniform draws normalised per row, or from compute_pca, which
 * centres the rows, forms their Gram matrix and extracts leading eigenvectors by deflated power
 * iteration. hash_embeddings projects blocks of rows in parallel and sets one id bit per positive
 * projection.
 */
#include "core/lsh/hashing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/kernels/blas.hpp"
#include "core/kernels/blocked_products.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

Result<ComputeBackend> parse_backend(std::string_view name) {
  // 'auto' resolves to the CPU backend; 'gpu' is recognised but reported as unavailable.
  if (name == "auto" || name == "cpu") return ComputeBackend::kCpu;
  if (name == "gpu") return invalid_value("GPU support not compiled (build with --features gpu)");
  return invalid_value("Unknown backend: " + std::string(name) + ". Use 'auto', 'cpu', or 'gpu'");
}

Matrix generate_random_hyperplanes(std::size_t dim, ChaCha8& g, std::size_t num_bits) {
  Matrix planes(num_bits, dim);
  // Draw t lands in row t mod num_bits, column t div num_bits: column by column.
  for (std::size_t col = 0; col < dim; ++col) {
    // The loop nesting fixes which draw lands where, so swapping it changes every plane for the
    // same seed.
    for (std::size_t r = 0; r < num_bits; ++r) planes.row(r)[col] = draw_uniform_pm1(g);
  }
  for (std::size_t r = 0; r < num_bits; ++r) normalise_into(planes.row(r), dim, planes.row(r));
  return planes;
}

namespace {

// The hyperplanes as a contiguous k x d block (the product wants no row padding).
const float* packed_planes(const Matrix& planes, std::size_t d, std::vector<float>& storage) {
  // Rows are contiguous when the column count equals d; otherwise the first d values of each row
  // are copied, and the pointer stays valid only while storage does.
  if (planes.cols == d) return planes.data.data();
  storage.resize(planes.rows * d);
  for (std::size_t r = 0; r < planes.rows; ++r) {
    std::copy_n(planes.row(r), d, storage.data() + r * d);
  }
  return storage.data();
}

}  // namespace

std::vector<float> project_rows(const RowBlock& x, const Matrix& planes) {
  const std::size_t k = planes.rows;
  std::vector<float> proj(x.n * k, 0.0f);
  if (k == 0 || x.n == 0 || x.d == 0) return proj;
  std::vector<float> storage;
  product_abt(x.data, x.n, x.d, packed_planes(planes, x.d, storage), k, proj.data());
  return proj;
}

std::vector<std::uint64_t> hash_embeddings(const RowBlock& x, const Matrix& planes) {
  const std::size_t n = x.n;
  const std::size_t k = planes.rows;
  std::vector<std::uint64_t> ids(n, 0);
  if (k == 0 || n == 0 || x.d == 0) return ids;
  std::vector<float> storage;
  const float* h = packed_planes(planes, x.d, storage);
  // One product per block of rows, each block's projections kept only while its ids are made.
  const std::size_t block_count = (n + kHashBlockRows - 1) / kHashBlockRows;
  parallel_for(block_count, 1, [&](std::size_t blk) {
    const std::size_t start = blk * kHashBlockRows;
    // The last block may be short: n = 10 with a block size of 4 gives 4, 4 and 2 rows.
    const std::size_t rows = std::min(kHashBlockRows, n - start);
    std::vector<float> proj(rows * k);
    blas::gemm_abt(rows, k, x.d, x.row(start), h, proj.data());
    for (std::size_t i = 0; i < rows; ++i) {
      const float* p = proj.data() + i * k;
      std::uint64_t id = 0;
      for (std::size_t c = 0; c < k; ++c) {
        // Only a strictly positive projection sets bit c: projections (0.2, -0.1, 0.0) give id 1.
        if (p[c] > 0.0f) id |= std::uint64_t{1} << c;
      }
      ids[start + i] = id;
    }
  });
  return ids;
}

EigenDecomposition power_iteration(const float* c, std::size_t d, std::size_t components,
                                   std::size_t iterations, std::uint64_t seed) {
  EigenDecomposition out;
  ChaCha8 g = generator_from_seed(seed + 999);
  std::vector<float> b(d);
  std::vector<float> w(d);
  for (std::size_t i = 0; i < components; ++i) {
    for (auto& v : b) v = draw_uniform_pm1(g);
    const float start_norm = std::sqrt(blas::dot(d, b.data(), b.data()));
    for (auto& v : b) v /= start_norm;
    for (std::size_t it = 0; it < iterations; ++it) {
      // An interrupted call keeps the shape of its result (one vector per component) and is
      // discarded by its caller.
      if (interrupted()) break;
      blas::gemv_square(d, c, b.data(), w.data());
      // Removing the parts along vectors already found keeps each new component orthogonal to
      // them, so iteration converges to the next eigenvector.
      for (const auto& u : out.vectors) {
        const float p = blas::dot(d, w.data(), u.data());
        for (std::size_t t = 0; t < d; ++t) w[t] = w[t] - u[t] * p;
      }
      const float norm = std::sqrt(blas::dot(d, w.data(), w.data()));
      // A nearly zero product leaves b unchanged rather than dividing by a tiny norm.
      if (norm > 1e-10f) {
        for (std::size_t t = 0; t < d; ++t) b[t] = w[t] / norm;
      }
    }
    blas::gemv_square(d, c, b.data(), w.data());
    // b has unit length, so b·Cb is the Rayleigh quotient used as the eigenvalue.
    out.values.push_back(blas::dot(d, b.data(), w.data()));
    out.vectors.push_back(b);
  }
  return out;
}

PcaResult compute_pca(const RowBlock& x, std::size_t k, std::uint64_t seed,
                      std::size_t embedding_dim) {
  PcaResult result;
  const std::size_t m = x.n;
  const std::size_t d = x.d;
  // One row or no columns gives no spread to decompose, so seeded random planes of embedding_dim
  // columns are returned.
  if (m <= 1 || d == 0) {
    ChaCha8 g = generator_from_seed(seed);
    result.hyperplanes = generate_random_hyperplanes(embedding_dim, g, k);
    return result;
  }

  // Column mean: rows summed in row order, then divided by m.
  std::vector<float> mean(d, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    const float* r = x.row(i);
    for (std::size_t j = 0; j < d; ++j) mean[j] += r[j];
  }
  const float fm = static_cast<float>(m);
  for (auto& v : mean) v /= fm;

  const std::vector<float> gram = centred_gram(x.data, m, d, mean);

  // Centred data of m rows has rank at most m - 1: d = 384, k = 16, m = 5 gives 4 components.
  const std::size_t v = std::min({d, k, m - 1});
  EigenDecomposition eig = power_iteration(gram.data(), d, v, 20, seed);
  result.hyperplanes = Matrix(v, d);
  for (std::size_t i = 0; i < v; ++i) {
    std::copy(eig.vectors[i].begin(), eig.vectors[i].end(), result.hyperplanes.row(i));
  }
  float total = 0.0f;
  for (float e : eig.values) total += e;
  if (total > 0.0f) {
    float again = 0.0f;
    for (float e : eig.values) again += e;
    result.variance_share = std::min(total / (again + 0.001f), 1.0f);
  }
  result.eigenvalues = std::move(eig.values);
  return result;
}

}  // namespace qov
