// Items grouped by bucket id and the normalised centroids of those groups: the bucket view every
// fit, refinement and analysis shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/matrix.hpp"

namespace qov {

// Items grouped by bucket id: ids ascending, members of group g are
// members[offsets[g] .. offsets[g + 1]) in increasing item order.
struct BucketGroups {
  std::vector<std::uint64_t> ids;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> members;

  std::size_t size() const { return ids.size(); }
  std::size_t group_size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
  const std::size_t* group(std::size_t g) const { return members.data() + offsets[g]; }
};

BucketGroups group_by_bucket(const std::vector<std::uint64_t>& ids);

// Divides an accumulated sum of `count` rows by the count, then scales it to unit length: the last
// step of every centroid.
void finish_centroid(float* c, std::size_t d, std::size_t count);

// Mean of the listed rows (summed in list order), scaled to unit length when its norm is positive.
std::vector<float> compute_centroid_flat(const RowBlock& x, const std::size_t* members,
                                         std::size_t count);

// One centroid row per bucket with at least min_size members, in ascending bucket id order.
Matrix compute_all_centroids_flat(const RowBlock& x, const std::vector<std::uint64_t>& ids,
                                  std::size_t min_size);

}  // namespace qov
