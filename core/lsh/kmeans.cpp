#include "core/lsh/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "core/kernels/blas.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/rng.hpp"

namespace qov {
namespace {

// Rows per task and centroids per product: a block's products (256 x 2048 floats, 2 MiB) and the
// centroid panel it reads stay in the processor's caches. Fixed sizes, so that every product is
// computed by the same calls whatever the number of workers.
constexpr std::size_t kRowBlock = 256;
constexpr std::size_t kCentroidBlock = 2048;
constexpr std::size_t kCodeBlock = 1024;
constexpr std::size_t kMaxRows = std::numeric_limits<std::uint32_t>::max();

Status check_rows(const RowBlock& x, const char* what) {
  if (x.n > kMaxRows) {
    return invalid_value(std::string(what) + " must have fewer than 2^32 rows");
  }
  if (x.d == 0 || x.d > blas::kMaxDim) {
    return invalid_value(std::string(what) + " must have between 1 and 2^31 - 1 columns");
  }
  return Status::ok();
}

// Sum of a[j] * b[j] in index order, in double precision.
double ordered_dot(const float* a, const float* b, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
}

}  // namespace

Status nearest_centroids(const RowBlock& x, const RowBlock& centroids, std::uint32_t* index,
                         float* similarity) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  QOV_RETURN_IF_ERROR(check_rows(centroids, "centroids"));
  if (centroids.n == 0) return invalid_value("centroids must have at least one row");
  if (centroids.d != x.d) {
    return invalid_value("rows and centroids must have the same number of columns");
  }
  const std::size_t k = centroids.n;
  const std::size_t panel = std::min(k, kCentroidBlock);
  parallel_for_blocks(x.n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    const std::size_t m = end - begin;
    std::vector<float> products(m * panel);
    std::vector<float> best(m, -std::numeric_limits<float>::infinity());
    std::vector<std::uint32_t> arg(m, 0);
    for (std::size_t c0 = 0; c0 < k; c0 += panel) {
      const std::size_t width = std::min(panel, k - c0);
      blas::gemm(false, true, m, width, x.d, x.row(begin), centroids.row(c0), products.data());
      for (std::size_t r = 0; r < m; ++r) {
        const float* p = products.data() + r * width;
        for (std::size_t c = 0; c < width; ++c) {
          // Strictly greater: the lowest index keeps a tie (a row without any product above
          // minus infinity keeps centroid 0).
          if (p[c] > best[r]) {
            best[r] = p[c];
            arg[r] = static_cast<std::uint32_t>(c0 + c);
          }
        }
      }
    }
    for (std::size_t r = 0; r < m; ++r) {
      index[begin + r] = arg[r];
      if (similarity != nullptr) similarity[begin + r] = best[r];
    }
  });
  return Status::ok();
}

Status cluster_directions(const RowBlock& x, const std::uint32_t* assign, std::size_t k, float* out,
                          std::uint64_t* counts) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  if (k == 0 || k > kMaxRows) return invalid_value("the number of clusters must be at least 1");
  std::vector<std::uint64_t> start(k + 1, 0);
  for (std::size_t i = 0; i < x.n; ++i) {
    if (assign[i] >= k) {
      return invalid_value("cluster index " + std::to_string(assign[i]) + " of row " +
                           std::to_string(i) + " is out of range for " + std::to_string(k) +
                           " clusters");
    }
    ++start[assign[i] + 1];
  }
  for (std::size_t c = 0; c < k; ++c) {
    counts[c] = start[c + 1];
    start[c + 1] += start[c];
  }
  // Members of every cluster in ascending row order (a counting sort keeps the order).
  std::vector<std::uint32_t> members(x.n);
  {
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < x.n; ++i)
      members[fill[assign[i]]++] = static_cast<std::uint32_t>(i);
  }
  parallel_for(k, 1, [&](std::size_t c) {
    std::vector<double> sum(x.d, 0.0);
    for (std::uint64_t m = start[c]; m < start[c + 1]; ++m) {
      const float* row = x.row(members[m]);
      for (std::size_t j = 0; j < x.d; ++j) sum[j] += static_cast<double>(row[j]);
    }
    double norm = 0.0;
    for (std::size_t j = 0; j < x.d; ++j) norm += sum[j] * sum[j];
    norm = std::sqrt(norm);
    float* dst = out + c * x.d;
    for (std::size_t j = 0; j < x.d; ++j) {
      dst[j] = norm > 0.0 ? static_cast<float>(sum[j] / norm) : 0.0f;
    }
  });
  return Status::ok();
}

Result<KMeansResult> spherical_kmeans(const RowBlock& x, std::size_t k, std::uint64_t seed,
                                      std::size_t iterations) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  if (x.n == 0) return invalid_value("k-means needs at least one row");
  if (k == 0) return invalid_value("k-means needs at least one cluster");
  k = std::min(k, x.n);
  const std::size_t d = x.d;

  // Start: k distinct rows, drawn by a partial Fisher-Yates shuffle.
  Matrix centroids(k, d);
  {
    ChaCha8 g = generator_from_seed(seed);
    std::vector<std::uint32_t> perm(x.n);
    std::iota(perm.begin(), perm.end(), 0u);
    for (std::size_t j = 0; j < k; ++j) {
      const auto r = static_cast<std::size_t>(draw_index(g, j, x.n));
      std::swap(perm[j], perm[r]);
      std::copy_n(x.row(perm[j]), d, centroids.row(j));
    }
  }
  const RowBlock table{centroids.data.data(), k, d};
  std::vector<std::uint32_t> assign(x.n);
  std::vector<std::uint32_t> next(x.n);
  QOV_RETURN_IF_ERROR(nearest_centroids(x, table, assign.data(), nullptr));

  std::vector<std::uint64_t> counts(k);
  std::vector<double> fit(x.n);
  std::vector<std::uint32_t> order;
  for (std::size_t it = 0; it < iterations; ++it) {
    Matrix updated(k, d);
    QOV_RETURN_IF_ERROR(
        cluster_directions(x, assign.data(), k, updated.data.data(), counts.data()));
    std::vector<std::size_t> empty;
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] > 0) {
        std::copy_n(updated.row(c), d, centroids.row(c));
      } else {
        empty.push_back(c);
      }
    }
    if (!empty.empty()) {
      // Restart the empty clusters at the rows their centroids fit worst (lowest row first on
      // equal fits).
      parallel_for(x.n, 4096, [&](std::size_t i) {
        fit[i] = ordered_dot(x.row(i), centroids.row(assign[i]), d);
      });
      order.resize(x.n);
      std::iota(order.begin(), order.end(), 0u);
      const std::size_t take = std::min(empty.size(), x.n);
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take),
                        order.end(), [&](std::uint32_t a, std::uint32_t b) {
                          return fit[a] < fit[b] || (fit[a] == fit[b] && a < b);
                        });
      for (std::size_t e = 0; e < take; ++e)
        std::copy_n(x.row(order[e]), d, centroids.row(empty[e]));
    }
    QOV_RETURN_IF_ERROR(nearest_centroids(x, table, next.data(), nullptr));
    if (next == assign) break;
    assign.swap(next);
  }

  // Drop the clusters without members; the others keep their order.
  std::vector<std::uint8_t> used(k, 0);
  for (const std::uint32_t a : assign) used[a] = 1;
  std::vector<std::uint32_t> remap(k, 0);
  KMeansResult out;
  const auto kept = static_cast<std::size_t>(std::count(used.begin(), used.end(), 1));
  out.centroids = Matrix(kept, d);
  std::size_t row = 0;
  for (std::size_t c = 0; c < k; ++c) {
    if (!used[c]) continue;
    remap[c] = static_cast<std::uint32_t>(row);
    std::copy_n(centroids.row(c), d, out.centroids.row(row));
    ++row;
  }
  out.assign.resize(x.n);
  for (std::size_t i = 0; i < x.n; ++i) out.assign[i] = remap[assign[i]];
  return out;
}

Status sign_codes(const RowBlock& x, const RowBlock& planes, std::uint64_t* codes) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  QOV_RETURN_IF_ERROR(check_rows(planes, "planes"));
  if (planes.n == 0 || planes.n > 64)
    return invalid_value("planes must have between 1 and 64 rows");
  if (planes.d != x.d) return invalid_value("rows and planes must have the same number of columns");
  const std::size_t p = planes.n;
  parallel_for_blocks(x.n, kCodeBlock, [&](std::size_t begin, std::size_t end) {
    const std::size_t m = end - begin;
    std::vector<float> products(m * p);
    blas::gemm(false, true, m, p, x.d, x.row(begin), planes.data, products.data());
    for (std::size_t r = 0; r < m; ++r) {
      std::uint64_t code = 0;
      for (std::size_t j = 0; j < p; ++j) {
        if (products[r * p + j] >= 0.0f) code |= std::uint64_t{1} << j;
      }
      codes[begin + r] = code;
    }
  });
  return Status::ok();
}

}  // namespace qov
