/*
 * Implements the block stages, checking every shape, count and key order first and returning an
 * invalid-value error instead of reading out of range. Bucket keys are ascending distinct ids, and
 * each row finds its slot by binary search. fold_bucket_sums adds into sums the caller holds
 * across blocks; finish_centroids turns them into centroids, which centroid_similarities then
 * reads. Isolation and stability call the same kernels as the in-memory fit, so each item's score
 * depends only on its inputs and not on how rows are split into blocks.
 */
#include "core/classifier/stages.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/classifier/classifier.hpp"
#include "core/classifier/scores.hpp"
#include "core/kernels/ordered_dot.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/reference_panels.hpp"
#include "core/kernels/rng.hpp"
#include "core/lsh/buckets.hpp"

namespace qov {
namespace {

// Row of `keys` holding id, or keys.size() when it is not there.
std::size_t key_slot(const std::vector<std::uint64_t>& keys, std::uint64_t id) {
  // lower_bound needs keys ascending, which callers check first. With keys {3,7,9}, id 7 gives
  // slot 1, and id 8 lands on 9, does not match, and gives 3, the not-found value.
  const auto it = std::lower_bound(keys.begin(), keys.end(), id);
  if (it == keys.end() || *it != id) return keys.size();
  return static_cast<std::size_t>(it - keys.begin());
}

// Uses >= so a repeated key such as {3,3} fails as well as a descending one; empty and one-key
// lists pass.
Status check_keys(const std::vector<std::uint64_t>& keys) {
  for (std::size_t b = 1; b < keys.size(); ++b) {
    if (keys[b - 1] >= keys[b]) return invalid_value("keys must be ascending and distinct");
  }
  return Status::ok();
}

Status check_id_count(const RowBlock& x, std::size_t id_count) {
  if (id_count != x.n) {
    return invalid_value("ids must hold one entry per row: " + std::to_string(x.n) + " rows, " +
                         std::to_string(id_count) + " ids");
  }
  return Status::ok();
}

}  // namespace

void normalise_block(const RowBlock& x, float* out) {
  normalise_rows_into(x, out);
}

Matrix random_hyperplanes(std::size_t dim, std::size_t num_bits, std::uint64_t seed) {
  ChaCha8 g = generator_from_seed(seed);
  return generate_random_hyperplanes(dim, g, num_bits);
}

Result<std::vector<std::uint64_t>> hash_block(const RowBlock& x, const RowBlock& planes) {
  // A bucket id has one bit per hyperplane, so more than 64 cannot fit in a 64-bit id.
  if (planes.n > kMaxBits) {
    return invalid_value("at most 64 hyperplanes fit a bucket id, got " + std::to_string(planes.n));
  }
  // Width is checked only when there are planes; zero planes pass whatever the row width.
  if (planes.n > 0 && planes.d != x.d) {
    return invalid_value("hyperplane width " + std::to_string(planes.d) +
                         " differs from the row width " + std::to_string(x.d));
  }
  // The planes are copied into a Matrix of width x.d, which equals planes.d whenever any planes
  // exist; with no planes nothing is copied.
  Matrix m(planes.n, x.d);
  std::copy_n(planes.data, planes.n * planes.d, m.data.data());
  return hash_embeddings(x, m);
}

Status fold_bucket_sums(const RowBlock& x, const std::uint64_t* ids, std::size_t id_count,
                        const std::vector<std::uint64_t>& keys, Matrix& sums) {
  QOV_RETURN_IF_ERROR(check_id_count(x, id_count));
  QOV_RETURN_IF_ERROR(check_keys(keys));
  // sums is never cleared here, so the caller carries it from block to block and each call adds
  // onto it.
  if (sums.rows != keys.size() || sums.cols != x.d) {
    return invalid_value("sums must be " + std::to_string(keys.size()) + " x " +
                         std::to_string(x.d) + ", got " + std::to_string(sums.rows) + " x " +
                         std::to_string(sums.cols));
  }
  // Each bucket's sum runs over its rows in row order, exactly as the in-memory centroids do.
  for (std::size_t i = 0; i < x.n; ++i) {
    const std::size_t slot = key_slot(keys, ids[i]);
    // Rows whose id is not a key are skipped, so the caller may pass only some buckets' ids.
    if (slot == keys.size()) continue;
    float* s = sums.row(slot);
    const float* r = x.row(i);
    for (std::size_t j = 0; j < x.d; ++j) s[j] += r[j];
  }
  return Status::ok();
}

// Rows whose count is 0 are left exactly as they are.
Status finish_centroids(Matrix& sums, const std::vector<std::uint64_t>& counts) {
  if (counts.size() != sums.rows) {
    return invalid_value("counts must hold one entry per sum: " + std::to_string(sums.rows) +
                         " sums, " + std::to_string(counts.size()) + " counts");
  }
  parallel_for(sums.rows, 16, [&](std::size_t s) {
    if (counts[s] > 0) finish_centroid(sums.row(s), sums.cols, counts[s]);
  });
  return Status::ok();
}

Result<std::vector<float>> centroid_similarities(const RowBlock& x, const std::uint64_t* ids,
                                                 std::size_t id_count,
                                                 const std::vector<std::uint64_t>& keys,
                                                 const RowBlock& centroids) {
  QOV_RETURN_IF_ERROR(check_id_count(x, id_count));
  QOV_RETURN_IF_ERROR(check_keys(keys));
  // As in hash_block, the width is checked only when there are centroids.
  if (centroids.n != keys.size() || (centroids.n > 0 && centroids.d != x.d)) {
    return invalid_value("centroids must be " + std::to_string(keys.size()) + " x " +
                         std::to_string(x.d));
  }
  // All slots are resolved before the parallel loop, so a missing id returns an error naming the
  // first such row before any similarity is computed.
  std::vector<std::size_t> slots(x.n);
  for (std::size_t i = 0; i < x.n; ++i) {
    slots[i] = key_slot(keys, ids[i]);
    if (slots[i] == keys.size()) {
      return invalid_value("row " + std::to_string(i) + " has bucket id " + std::to_string(ids[i]) +
                           ", which has no centroid");
    }
  }
  std::vector<float> out(x.n);
  parallel_for(x.n, 256, [&](std::size_t i) {
    // The rows and centroids are unit length, so their dot product is the cosine similarity.
    out[i] = dot_ordered(x.row(i), centroids.row(slots[i]), x.d);
  });
  return out;
}

Result<std::vector<float>> isolation_scores_of_block(const RowBlock& x, std::uint64_t first_item,
                                                     const RowBlock& reference_rows,
                                                     const std::vector<std::uint64_t>& sample) {
  if (sample.size() != reference_rows.n) {
    return invalid_value(
        "the sample must name one item per reference row: " + std::to_string(reference_rows.n) +
        " rows, " + std::to_string(sample.size()) + " items");
  }
  if (reference_rows.n > 0 && reference_rows.d != x.d) {
    return invalid_value("reference width " + std::to_string(reference_rows.d) +
                         " differs from the row width " + std::to_string(x.d));
  }
  // The reference rows are already in sample order, so the identity order makes panel row j
  // reference row j, whose item is sample[j]. The shared kernel skips the entry whose item is
  // first_item + a, so a row is never compared with itself.
  std::vector<std::size_t> packed_order(reference_rows.n);
  std::iota(packed_order.begin(), packed_order.end(), std::size_t{0});
  const ReferencePanels panels({reference_rows.data, reference_rows.n, x.d}, packed_order);
  const std::vector<std::size_t> items(sample.begin(), sample.end());
  std::vector<float> out(x.n, 0.0f);
  isolation_scores_of_rows(panels, items, x, static_cast<std::size_t>(first_item), out.data());
  return out;
}

Result<std::vector<float>> stability_scores_of_block(const std::uint64_t* ids, std::size_t runs,
                                                     std::size_t n) {
  // With one run or none, every item scores 1.0, and the division by runs - 1 in
  // stability_from_runs is never reached.
  if (runs <= 1) return std::vector<float>(n, 1.0f);
  std::vector<float> out(n);
  parallel_for(n, 1024, [&](std::size_t i) {
    std::vector<std::uint64_t> item(runs);
    // Ids here are run-major, so each item's runs are gathered into scratch, which
    // stability_from_runs reorders. With runs {5,5,9} there are 2 distinct ids, so the score is 1
    // - 1/2 = 0.5.
    for (std::size_t r = 0; r < runs; ++r) item[r] = ids[r * n + i];
    out[i] = stability_from_runs(item.data(), runs);
  });
  return out;
}

// The adds follow strict index order, so chaining calls and passing each result as the next start
// gives the same float32 sum as one pass over the joined array.
float sum_in_order(const float* v, std::size_t n, float start) {
  float s = start;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s;
}

}  // namespace qov
