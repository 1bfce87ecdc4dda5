// Machinery shared by the refinements and structure analyses of a fitted classifier: the bucket
// snapshot (distinct ids ascending, id-to-index map, member lists, normalised centroid table), the
// Hamming candidate enumerations and blocked similarity products.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/base/interrupt.hpp"
#include "core/base/matrix.hpp"
#include "core/lsh/buckets.hpp"

namespace qov {

struct RefinementWorkingSet {
  BucketGroups buckets;                                  // distinct ids ascending, members
  std::unordered_map<std::uint64_t, std::size_t> index;  // bucket id -> bucket index
  Matrix centroids;                                      // row u: centroid of bucket u

  std::size_t size() const { return buckets.size(); }
  // Bucket index of an id, or size() when the id holds no item.
  std::size_t find(std::uint64_t id) const {
    const auto it = index.find(id);
    return it == index.end() ? size() : it->second;
  }
};

// Groups the ids and computes one normalised centroid per bucket from the rows as passed.
RefinementWorkingSet build_working_set(const RowBlock& x, const std::vector<std::uint64_t>& ids);

// Bucket indices of the existing ids within `max_flips` flipped bits of `id` (bits below
// num_bits), in enumeration order: the id itself, then one flipped bit j ascending, then pairs
// (j, k) and triples (j, k, l) in lexicographic order. max_flips is capped at 3 by the caller.
std::vector<std::size_t> hamming_candidates(const RefinementWorkingSet& ws, std::uint64_t id,
                                            std::size_t num_bits, std::size_t max_flips);

// Index of the best similarity among sims[0..count): a later candidate replaces the running best
// unless the running best is strictly greater, so the last of equal maxima wins.
inline std::size_t last_best(const float* sims, std::size_t count) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < count; ++j) {
    if (!(sims[best] > sims[j])) best = j;
  }
  return best;
}

// Calls visit(first_row, rows, sims) for consecutive blocks of rows of x, where sims is the
// rows x refs.rows similarity block (x rows times refs^T, one dense product per block). Blocks
// keep the similarity buffer bounded whatever the number of rows.
template <class Visit>
void for_each_similarity_block(const RowBlock& x, const Matrix& refs, Visit&& visit);

std::vector<float> similarity_block(const RowBlock& x, std::size_t first, std::size_t rows,
                                    const Matrix& refs);

std::size_t similarity_block_rows(std::size_t refs);

template <class Visit>
void for_each_similarity_block(const RowBlock& x, const Matrix& refs, Visit&& visit) {
  const std::size_t block = similarity_block_rows(refs.rows);
  for (std::size_t first = 0; first < x.n; first += block) {
    if (interrupted()) return;  // the interrupted call discards what the visits wrote
    const std::size_t rows = std::min(block, x.n - first);
    const std::vector<float> sims = similarity_block(x, first, rows, refs);
    visit(first, rows, sims.data());
  }
}

}  // namespace qov
