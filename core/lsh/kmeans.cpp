#include "core/lsh/kmeans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/kernels/blas.hpp"
#include "core/kernels/dispatch.hpp"
#include "core/kernels/parallel.hpp"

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

// Who runs a loop's blocks: the worker pool, or the calling thread alone (a task of an outer
// parallel loop, or work too small to be worth waking the pool for). The blocks are the same
// either way, so the results are too.
enum class Workers { kPool, kCaller };

// Below this many multiply-adds a call runs on the calling thread.
constexpr std::size_t kPoolWork = std::size_t{1} << 24;

Workers workers_for(std::size_t work) {
  return work >= kPoolWork ? Workers::kPool : Workers::kCaller;
}

template <class Body>
void for_blocks(Workers w, std::size_t n, std::size_t block, Body&& body) {
  if (w == Workers::kPool) {
    parallel_for_blocks(n, block, body);
    return;
  }
  for (std::size_t begin = 0; begin < n; begin += block) body(begin, std::min(n, begin + block));
}

template <class Body>
void for_each_index(Workers w, std::size_t n, std::size_t grain, Body&& body) {
  if (w == Workers::kPool) {
    parallel_for(n, grain, body);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) body(i);
}

// Sum of a[j] * b[j] in index order, in double precision.
double ordered_dot(const float* a, const float* b, std::size_t d) {
  double s = 0.0;
  for (std::size_t j = 0; j < d; ++j) s += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return s;
}

// Row i times its scale (itself when there is no scale), rounded to float32 as a unit row is.
void scaled_copy(const RowBlock& x, const float* scale, std::size_t i, float* dst) {
  const float* row = x.row(i);
  if (scale == nullptr) {
    std::copy_n(row, x.d, dst);
    return;
  }
  const float s = scale[i];
  for (std::size_t j = 0; j < x.d; ++j) dst[j] = row[j] * s;
}

// Every cluster's float64 sum of its members' unit rows, each added in ascending row order, and
// its member count.
struct ClusterSums {
  std::vector<double> sum;  // k x d
  std::vector<std::uint64_t> counts;

  ClusterSums(std::size_t k, std::size_t d) : sum(k * d, 0.0), counts(k, 0) {}
  void clear() {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
  }
};

// The unit direction of a sum (zero for a zero sum).
void unit_direction(const double* sum, std::size_t d, float* dst) {
  double norm = 0.0;
  for (std::size_t j = 0; j < d; ++j) norm += sum[j] * sum[j];
  norm = std::sqrt(norm);
  for (std::size_t j = 0; j < d; ++j)
    dst[j] = norm > 0.0 ? static_cast<float>(sum[j] / norm) : 0.0f;
}

// With `sums` (the calling thread alone, so blocks run in ascending order), every row is also
// added to the sum of the centroid it is assigned to, while it is still in the cache: each sum
// then holds its members in ascending row order, as directions_impl adds them.
Status nearest_impl(const RowBlock& x, const RowBlock& centroids, std::uint32_t* index,
                    float* similarity, const float* scale, Workers w, ClusterSums* sums = nullptr) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  QOV_RETURN_IF_ERROR(check_rows(centroids, "centroids"));
  if (centroids.n == 0) return invalid_value("centroids must have at least one row");
  if (centroids.d != x.d) {
    return invalid_value("rows and centroids must have the same number of columns");
  }
  const std::size_t k = centroids.n;
  const std::size_t panel = std::min(k, kCentroidBlock);
  if (sums != nullptr && w != Workers::kCaller) {
    return invalid_value("sums are taken on the calling thread only");
  }
  if (w == Workers::kPool) w = workers_for(x.n * k * x.d);
  const auto add_row = kernels().add_scaled_row;
  for_blocks(w, x.n, kRowBlock, [&](std::size_t begin, std::size_t end) {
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
      if (similarity != nullptr) {
        similarity[begin + r] = scale == nullptr ? best[r] : best[r] * scale[begin + r];
      }
      if (sums != nullptr) {
        add_row(x.row(begin + r), scale == nullptr ? 1.0f : scale[begin + r], x.d,
                &sums->sum[arg[r] * x.d]);
        ++sums->counts[arg[r]];
      }
    }
  });
  return Status::ok();
}

Status directions_impl(const RowBlock& x, const std::uint32_t* assign, std::size_t k, float* out,
                       std::uint64_t* counts, const float* scale, Workers w) {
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
  if (w == Workers::kPool) w = workers_for(x.n * x.d);
  const auto add_row = kernels().add_scaled_row;
  for_each_index(w, k, 1, [&](std::size_t c) {
    std::vector<double> sum(x.d, 0.0);
    for (std::uint64_t m = start[c]; m < start[c + 1]; ++m) {
      // A row times 1 is the row itself, bit for bit.
      add_row(x.row(members[m]), scale == nullptr ? 1.0f : scale[members[m]], x.d, sum.data());
    }
    unit_direction(sum.data(), x.d, out + c * x.d);
  });
  return Status::ok();
}

Result<KMeansResult> kmeans_impl(const RowBlock& x, const std::uint32_t* starts, std::size_t k,
                                 std::size_t iterations, const float* scale, Workers w) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  if (x.n == 0) return invalid_value("k-means needs at least one row");
  if (k == 0) return invalid_value("k-means needs at least one cluster");
  const std::size_t d = x.d;

  for (std::size_t j = 0; j < k; ++j) {
    if (starts[j] >= x.n) {
      return invalid_value("start row " + std::to_string(starts[j]) + " is out of range for " +
                           std::to_string(x.n) + " rows");
    }
  }
  Matrix centroids(k, d);
  for (std::size_t j = 0; j < k; ++j) scaled_copy(x, scale, starts[j], centroids.row(j));
  const RowBlock table{centroids.data.data(), k, d};
  std::vector<std::uint32_t> assign(x.n);
  std::vector<std::uint32_t> next(x.n);
  // On the calling thread alone, the sums of the next update are taken during each assignment
  // (one pass over the rows per round instead of two); on the pool, directions_impl adds them.
  std::optional<ClusterSums> sums;
  if (w == Workers::kCaller) sums.emplace(k, d);
  ClusterSums* fused = sums ? &*sums : nullptr;
  QOV_RETURN_IF_ERROR(nearest_impl(x, table, assign.data(), nullptr, nullptr, w, fused));

  std::vector<std::uint64_t> counts(k);
  std::vector<double> fit(x.n);
  std::vector<std::uint32_t> order;
  for (std::size_t it = 0; it < iterations; ++it) {
    Matrix updated(k, d);
    if (fused != nullptr) {
      for (std::size_t c = 0; c < k; ++c) {
        counts[c] = fused->counts[c];
        unit_direction(&fused->sum[c * d], d, updated.row(c));
      }
      fused->clear();
    } else {
      QOV_RETURN_IF_ERROR(
          directions_impl(x, assign.data(), k, updated.data.data(), counts.data(), scale, w));
    }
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
      for_each_index(w == Workers::kPool ? workers_for(x.n * d) : w, x.n, 4096, [&](std::size_t i) {
        fit[i] = ordered_dot(x.row(i), centroids.row(assign[i]), d) *
                 (scale == nullptr ? 1.0 : static_cast<double>(scale[i]));
      });
      order.resize(x.n);
      std::iota(order.begin(), order.end(), 0u);
      const std::size_t take = std::min(empty.size(), x.n);
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take),
                        order.end(), [&](std::uint32_t a, std::uint32_t b) {
                          return fit[a] < fit[b] || (fit[a] == fit[b] && a < b);
                        });
      for (std::size_t e = 0; e < take; ++e)
        scaled_copy(x, scale, order[e], centroids.row(empty[e]));
    }
    QOV_RETURN_IF_ERROR(nearest_impl(x, table, next.data(), nullptr, nullptr, w, fused));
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

}  // namespace

void inverse_norms(const RowBlock& x, float* out) {
  for_blocks(workers_for(x.n * x.d), x.n, kCodeBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* row = x.row(i);
      double sum = 0.0;
      for (std::size_t j = 0; j < x.d; ++j) sum += static_cast<double>(row[j]) * row[j];
      const double norm = std::sqrt(sum);
      out[i] = norm > 0.0 && std::isfinite(norm) ? static_cast<float>(1.0 / norm) : 0.0f;
    }
  });
}

Status nearest_centroids(const RowBlock& x, const RowBlock& centroids, std::uint32_t* index,
                         float* similarity, const float* scale) {
  return nearest_impl(x, centroids, index, similarity, scale, Workers::kPool);
}

Status cluster_directions(const RowBlock& x, const std::uint32_t* assign, std::size_t k, float* out,
                          std::uint64_t* counts, const float* scale) {
  return directions_impl(x, assign, k, out, counts, scale, Workers::kPool);
}

Result<KMeansResult> spherical_kmeans(const RowBlock& x, const std::uint32_t* starts, std::size_t k,
                                      std::size_t iterations, const float* scale) {
  return kmeans_impl(x, starts, k, iterations, scale, Workers::kPool);
}

Result<KMeansResult> grouped_spherical_kmeans(const RowBlock& x, const std::uint32_t* order,
                                              const std::uint64_t* bounds,
                                              const std::uint32_t* starts,
                                              const std::uint64_t* start_bounds, std::size_t groups,
                                              std::size_t iterations, const float* scale) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  if (groups == 0) return invalid_value("at least one group is needed");
  if (start_bounds[0] != 0) return invalid_value("the start rows must begin with the first group");
  if (bounds[0] != 0 || bounds[groups] != x.n) {
    return invalid_value("the groups must cover the rows from the first to the last");
  }
  for (std::size_t g = 0; g < groups; ++g) {
    if (bounds[g + 1] <= bounds[g]) return invalid_value("every group must hold at least one row");
    if (start_bounds[g + 1] <= start_bounds[g]) {
      return invalid_value("every group needs at least one cluster");
    }
  }
  std::vector<std::uint8_t> listed(x.n, 0);
  for (std::size_t i = 0; i < x.n; ++i) {
    if (order[i] >= x.n || listed[order[i]]) {
      return invalid_value("the groups must list every row exactly once");
    }
    listed[order[i]] = 1;
  }
  const std::size_t d = x.d;
  std::vector<Result<KMeansResult>> parts(groups, Result<KMeansResult>(KMeansResult{}));
  // One group per task, largest groups first so that the last tasks are short.
  std::vector<std::size_t> by_size(groups);
  std::iota(by_size.begin(), by_size.end(), std::size_t{0});
  std::stable_sort(by_size.begin(), by_size.end(), [&](std::size_t a, std::size_t b) {
    return bounds[a + 1] - bounds[a] > bounds[b + 1] - bounds[b];
  });
  parallel_for_blocks(groups, 1, [&](std::size_t t, std::size_t) {
    const std::size_t g = by_size[t];
    const std::size_t m = bounds[g + 1] - bounds[g];
    std::vector<float> rows(m * d);
    for (std::size_t r = 0; r < m; ++r) scaled_copy(x, scale, order[bounds[g] + r], &rows[r * d]);
    parts[g] =
        kmeans_impl({rows.data(), m, d}, starts + start_bounds[g],
                    start_bounds[g + 1] - start_bounds[g], iterations, nullptr, Workers::kCaller);
  });
  KMeansResult out;
  std::size_t total = 0;
  for (const auto& part : parts) {
    if (!part.is_ok()) return part.error();
    total += part.value().centroids.rows;
  }
  out.centroids = Matrix(total, d);
  out.assign.resize(x.n);
  std::size_t offset = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const KMeansResult& part = parts[g].value();
    std::copy(part.centroids.data.begin(), part.centroids.data.end(), out.centroids.row(offset));
    for (std::size_t r = 0; r < part.assign.size(); ++r) {
      out.assign[order[bounds[g] + r]] = static_cast<std::uint32_t>(offset + part.assign[r]);
    }
    offset += part.centroids.rows;
  }
  return out;
}

Status nearest_in_groups(const RowBlock& x, const RowBlock& centroids,
                         const std::uint64_t* group_bounds, std::size_t groups,
                         const std::uint32_t* candidates, std::size_t per_row,
                         std::uint32_t* index) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  QOV_RETURN_IF_ERROR(check_rows(centroids, "centroids"));
  if (centroids.d != x.d) {
    return invalid_value("rows and centroids must have the same number of columns");
  }
  if (groups == 0 || per_row == 0) return invalid_value("every row needs a candidate group");
  if (group_bounds[0] != 0 || group_bounds[groups] != centroids.n) {
    return invalid_value("the groups must own the centroids from the first to the last");
  }
  for (std::size_t g = 0; g < groups; ++g) {
    if (group_bounds[g + 1] < group_bounds[g]) {
      return invalid_value("the group bounds must not decrease");
    }
  }
  const std::size_t slots = x.n * per_row;
  std::vector<std::uint64_t> start(groups + 1, 0);
  for (std::size_t e = 0; e < slots; ++e) {
    if (candidates[e] >= groups) {
      return invalid_value("candidate group " + std::to_string(candidates[e]) +
                           " is out of range for " + std::to_string(groups) + " groups");
    }
    if (e % per_row == 0) ++start[candidates[e] + 1];
  }
  // Rows in the order of their first candidate group (a stable counting sort). Callers list a
  // row's most similar group first, so the rows of one block share most of their groups, and
  // each row is read from memory once per call however many groups it names.
  for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
  std::vector<std::uint32_t> by_first(x.n);
  for (std::size_t i = 0; i < x.n; ++i) {
    by_first[start[candidates[i * per_row]]++] = static_cast<std::uint32_t>(i);
  }
  constexpr auto kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<float> best(slots, -std::numeric_limits<float>::infinity());
  std::vector<std::uint32_t> arg(slots, kNone);
  // Every (row, slot) pair is written by the task of the one block that holds its row. The
  // blocks are fixed, and so is every product: the results do not depend on the workers.
  parallel_for_blocks(x.n, kRowBlock, [&](std::size_t begin, std::size_t end) {
    const std::size_t m = end - begin;
    std::vector<float> rows(m * x.d);
    for (std::size_t r = 0; r < m; ++r)
      std::copy_n(x.row(by_first[begin + r]), x.d, &rows[r * x.d]);
    // The block's pairs by group: (group << 32) | (r * per_row + slot), sorted.
    std::vector<std::uint64_t> pairs(m * per_row);
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t s = 0; s < per_row; ++s) {
        const std::uint64_t group = candidates[by_first[begin + r] * per_row + s];
        pairs[r * per_row + s] = (group << 32) | (r * per_row + s);
      }
    }
    std::sort(pairs.begin(), pairs.end());
    std::vector<float> listed;
    std::vector<float> products;
    for (std::size_t p0 = 0; p0 < pairs.size();) {
      const std::size_t g = pairs[p0] >> 32;
      std::size_t p1 = p0;
      while (p1 < pairs.size() && (pairs[p1] >> 32) == g) ++p1;
      const std::size_t first = group_bounds[g];
      const std::size_t owned = group_bounds[g + 1] - first;
      const std::size_t count = p1 - p0;
      if (owned > 0) {
        // The rows that name this group, gathered from the block (already in the cache).
        listed.resize(count * x.d);
        for (std::size_t t = 0; t < count; ++t) {
          const std::size_t r = (pairs[p0 + t] & 0xffffffffu) / per_row;
          std::copy_n(&rows[r * x.d], x.d, &listed[t * x.d]);
        }
        const std::size_t panel = std::min(owned, kCentroidBlock);
        products.resize(count * panel);
        for (std::size_t c0 = 0; c0 < owned; c0 += panel) {
          const std::size_t width = std::min(panel, owned - c0);
          blas::gemm(false, true, count, width, x.d, listed.data(), centroids.row(first + c0),
                     products.data());
          for (std::size_t t = 0; t < count; ++t) {
            const std::size_t local = pairs[p0 + t] & 0xffffffffu;
            const std::size_t e = by_first[begin + local / per_row] * per_row + local % per_row;
            const float* q = products.data() + t * width;
            for (std::size_t c = 0; c < width; ++c) {
              if (q[c] > best[e]) {
                best[e] = q[c];
                arg[e] = static_cast<std::uint32_t>(first + c0 + c);
              }
            }
          }
        }
      }
      p0 = p1;
    }
  });
  for (std::size_t i = 0; i < x.n; ++i) {
    float top = -std::numeric_limits<float>::infinity();
    std::uint32_t pick = kNone;
    for (std::size_t s = 0; s < per_row; ++s) {
      const std::size_t e = i * per_row + s;
      if (arg[e] == kNone) continue;
      if (pick == kNone || best[e] > top || (best[e] == top && arg[e] < pick)) {
        top = best[e];
        pick = arg[e];
      }
    }
    if (pick == kNone) {
      return invalid_value("row " + std::to_string(i) + " has no candidate group with a centroid");
    }
    index[i] = pick;
  }
  return Status::ok();
}

Status sign_codes(const RowBlock& x, const RowBlock& planes, std::uint64_t* codes) {
  QOV_RETURN_IF_ERROR(check_rows(x, "rows"));
  QOV_RETURN_IF_ERROR(check_rows(planes, "planes"));
  if (planes.n == 0 || planes.n > 64)
    return invalid_value("planes must have between 1 and 64 rows");
  if (planes.d != x.d) return invalid_value("rows and planes must have the same number of columns");
  const std::size_t p = planes.n;
  for_blocks(workers_for(x.n * p * x.d), x.n, kCodeBlock, [&](std::size_t begin, std::size_t end) {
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
