/*
 * Builds the per-bucket snapshot the analyses share: groups of items by id, an id-to-index map and
 * one centroid row per bucket, all indexed alike. It also lists the existing buckets within a few
 * flipped bits of an id. Similarity blocks are sized by the number of reference rows, so callers
 * can stream over many rows in bounded memory.
 */
#include "core/analysis/working_set.hpp"

#include <algorithm>

#include "core/kernels/blocked_products.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

RefinementWorkingSet build_working_set(const RowBlock& x, const std::vector<std::uint64_t>& ids) {
  RefinementWorkingSet ws;
  ws.buckets = group_by_bucket(ids);
  const std::size_t u = ws.buckets.size();
  ws.index.reserve(u);
  // index maps each id to its position in the grouping, which find then returns.
  for (std::size_t b = 0; b < u; ++b) ws.index.emplace(ws.buckets.ids[b], b);
  ws.centroids = Matrix(u, x.d);
  // Each task fills only its own centroid row, so buckets run in parallel without shared writes.
  parallel_for(u, 4, [&](std::size_t b) {
    const std::vector<float> c =
        compute_centroid_flat(x, ws.buckets.group(b), ws.buckets.group_size(b));
    std::copy(c.begin(), c.end(), ws.centroids.row(b));
  });
  return ws;
}

std::vector<std::size_t> hamming_candidates(const RefinementWorkingSet& ws, std::uint64_t id,
                                            std::size_t num_bits, std::size_t max_flips) {
  std::vector<std::size_t> out;
  const auto add = [&](std::uint64_t candidate) {
    const std::size_t b = ws.find(candidate);
    // find returns size() for an id that holds no item, so such candidates are dropped.
    if (b < ws.size()) out.push_back(b);
  };
  const auto bit = [](std::size_t j) { return std::uint64_t{1} << j; };
  add(id);
  if (max_flips >= 1) {
    for (std::size_t j = 0; j < num_bits; ++j) add(id ^ bit(j));
  }
  if (max_flips >= 2) {
    for (std::size_t j = 0; j < num_bits; ++j) {
      for (std::size_t k = j + 1; k < num_bits; ++k) add(id ^ bit(j) ^ bit(k));
    }
  }
  if (max_flips >= 3) {
    for (std::size_t j = 0; j < num_bits; ++j) {
      for (std::size_t k = j + 1; k < num_bits; ++k) {
        for (std::size_t l = k + 1; l < num_bits; ++l) add(id ^ bit(j) ^ bit(k) ^ bit(l));
      }
    }
  }
  return out;
}

std::size_t similarity_block_rows(std::size_t refs) {
  // About 64 MB of similarities per block, and never more rows than BLAS sizes allow.
  constexpr std::size_t kBudget = std::size_t{16} << 20;  // floats
  // The budget of 16M floats is divided by the reference count: 1000 references give 16777 rows,
  // while 100000 give 167, which is raised to the floor of 256.
  return std::clamp<std::size_t>(kBudget / std::max<std::size_t>(refs, 1), 256, 1 << 20);
}

std::vector<float> similarity_block(const RowBlock& x, std::size_t first, std::size_t rows,
                                    const Matrix& refs) {
  std::vector<float> sims(rows * refs.rows, 0.0f);
  // With d = 0 the product is skipped and the block stays all zeros.
  if (x.d > 0) product_abt(x.row(first), rows, x.d, refs.data.data(), refs.rows, sims.data());
  return sims;
}

}  // namespace qov
