/*
 * Groups item indices by their 64-bit bucket ids and turns bucket members into unit-length mean
 * rows. group_by_bucket sorts (id, index) pairs into an offsets layout. Both centroid functions
 * sum raw rows and pass the sum to finish_centroid to divide and normalise.
 * compute_all_centroids_flat counts members first, so buckets below min_size get no row.
 */
#include "core/lsh/buckets.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

BucketGroups group_by_bucket(const std::vector<std::uint64_t>& ids) {
  const std::size_t n = ids.size();
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {ids[i], i};
  // Pairs sort by id, then by index, so equal ids keep increasing item order: ids {7, 3, 7} give
  // ids [3, 7], offsets [0, 1, 3], members [1, 0, 2].
  std::sort(keyed.begin(), keyed.end());
  BucketGroups g;
  g.members.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || keyed[i].first != keyed[i - 1].first) {
      g.ids.push_back(keyed[i].first);
      g.offsets.push_back(i);
    }
    g.members[i] = keyed[i].second;
  }
  // The closing offset makes group_size valid for the last group; empty input leaves offsets as
  // [0].
  g.offsets.push_back(n);
  return g;
}

void finish_centroid(float* c, std::size_t d, std::size_t count) {
  const float fc = static_cast<float>(count);
  for (std::size_t j = 0; j < d; ++j) c[j] /= fc;
  normalise_into(c, d, c);
}

std::vector<float> compute_centroid_flat(const RowBlock& x, const std::size_t* members,
                                         std::size_t count) {
  std::vector<float> c(x.d, 0.0f);
  // Returning zeros here keeps finish_centroid from dividing by a zero count.
  if (count == 0) return c;
  for (std::size_t m = 0; m < count; ++m) {
    const float* r = x.row(members[m]);
    for (std::size_t j = 0; j < x.d; ++j) c[j] += r[j];
  }
  finish_centroid(c.data(), x.d, count);
  return c;
}

Matrix compute_all_centroids_flat(const RowBlock& x, const std::vector<std::uint64_t>& ids,
                                  std::size_t min_size) {
  std::unordered_map<std::uint64_t, std::size_t> counts;
  for (std::uint64_t id : ids) ++counts[id];
  std::vector<std::uint64_t> kept;
  for (const auto& [id, count] : counts) {
    if (count >= min_size) kept.push_back(id);
  }
  std::sort(kept.begin(), kept.end());  // ascending ids: a reproducible row order
  std::unordered_map<std::uint64_t, std::size_t> slot;
  slot.reserve(kept.size());
  // Member counts by row, read by the workers below: the map itself is only read sequentially.
  std::vector<std::size_t> kept_counts(kept.size());
  for (std::size_t s = 0; s < kept.size(); ++s) {
    slot.emplace(kept[s], s);
    // Every kept id occurred at least once, so no count handed to finish_centroid is zero.
    kept_counts[s] = counts.find(kept[s])->second;
  }

  Matrix sums(kept.size(), x.d);
  for (std::size_t i = 0; i < ids.size(); ++i) {  // members summed in increasing item order
    const auto it = slot.find(ids[i]);
    if (it == slot.end()) continue;
    float* s = sums.row(it->second);
    const float* r = x.row(i);
    for (std::size_t j = 0; j < x.d; ++j) s[j] += r[j];
  }
  // Each worker touches only its own row and count.
  parallel_for(kept.size(), 16,
               [&](std::size_t s) { finish_centroid(sums.row(s), x.d, kept_counts[s]); });
  return sums;
}

}  // namespace qov
