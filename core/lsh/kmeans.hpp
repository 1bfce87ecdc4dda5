// Spherical k-means over unit rows and the sign codes of the container's tree builder. Every
// result is a deterministic function of the inputs: rows are processed in fixed
// blocks whatever the number of workers, and every sum runs in a fixed order.
//
// The rows need not be unit rows themselves: where a function takes `scale`, row i stands for the
// unit row x_i * scale[i] (see inverse_norms), so that the builder needs no normalised copy of a
// large collection. A null `scale` means the rows are taken as they are. Which centroid is
// nearest does not depend on a row's positive scale, so assignments use the rows as given.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"

namespace qov {

// 1 / |x_i| of every row, the norm summed in double precision; 0 for a row whose norm is zero or
// not finite.
void inverse_norms(const RowBlock& x, float* out);

// For every row, the centroid of largest inner product and that product (times scale[i]). Ties
// go to the lowest centroid index. Requires centroids.d == x.d and at least one centroid.
Status nearest_centroids(const RowBlock& x, const RowBlock& centroids, std::uint32_t* index,
                         float* similarity, const float* scale = nullptr);

// Unit mean direction of every cluster: the member rows summed in ascending row order in double
// precision, scaled to unit length (a zero sum stays zero). Writes k x x.d values to `out` and
// the member count of every cluster to `counts`. Requires assign[i] < k for every row.
Status cluster_directions(const RowBlock& x, const std::uint32_t* assign, std::size_t k, float* out,
                          std::uint64_t* counts, const float* scale = nullptr);

struct KMeansResult {
  Matrix centroids;                   // the clusters that kept members, in index order
  std::vector<std::uint32_t> assign;  // row -> row of `centroids`
};

// Spherical k-means with at most k clusters over the rows: starts from the rows starts[0..k),
// then alternates updates (unit mean directions; a cluster left empty restarts at the rows that
// fit their centroids worst) and assignments (nearest centroid) for at most `iterations` rounds
// or until no row moves. Clusters empty at the end are dropped.
Result<KMeansResult> spherical_kmeans(const RowBlock& x, const std::uint32_t* starts, std::size_t k,
                                      std::size_t iterations, const float* scale = nullptr);

// Spherical k-means of several disjoint groups of rows, one group per task: group g holds the
// rows order[bounds[g]] .. order[bounds[g + 1] - 1] (order lists every row once) and starts from
// its rows (numbered within the group) starts[start_bounds[g]] .. starts[start_bounds[g + 1] - 1].
// The clusters of all groups are numbered group after group; every row is assigned within its
// own group.
Result<KMeansResult> grouped_spherical_kmeans(const RowBlock& x, const std::uint32_t* order,
                                              const std::uint64_t* bounds,
                                              const std::uint32_t* starts,
                                              const std::uint64_t* start_bounds, std::size_t groups,
                                              std::size_t iterations, const float* scale = nullptr);

// For every row, the centroid of largest inner product among the centroids of its candidate
// groups: group g owns the centroids group_bounds[g] .. group_bounds[g + 1] - 1, and row i names
// the groups candidates[i * per_row + s] for s < per_row. Ties go to the lowest centroid index.
// Every row needs at least one candidate group that owns a centroid. The result does not depend
// on the order of a row's candidates, but listing its most similar group first is fastest: rows
// are read in the order of their first group, each once.
Status nearest_in_groups(const RowBlock& x, const RowBlock& centroids,
                         const std::uint64_t* group_bounds, std::size_t groups,
                         const std::uint32_t* candidates, std::size_t per_row,
                         std::uint32_t* index);

// Codes of the rows over at most 64 planes: bit j set when the projection on plane row j is >= 0.
Status sign_codes(const RowBlock& x, const RowBlock& planes, std::uint64_t* codes);

}  // namespace qov
