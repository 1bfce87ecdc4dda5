// The default fit as stages over blocks of rows, for running it over a matrix held in pieces by
// several processes. Each stage is a deterministic function of its inputs and of small shared
// state (hyperplanes, bucket sums, the reference sample). Run in the order below over blocks that
// cover the matrix, they give exactly the arrays of DensityClassifier::fit_flat, bit for bit,
// when every block starts at a multiple of kStageRowAlignment rows of the whole matrix: the
// products behind the hashes run in fixed blocks of rows counted from row 0, so a block must not
// split one of them.
//
//   1. normalise_block            every block (each row on its own)
//   2. hash_block                 every block, with random_hyperplanes of each stage-1 seed
//   3. fold_bucket_sums           block after block in row order, carrying the sums
//   4. finish_centroids, PCA      once (compute_pca on the centroids of the buckets with >= 2 rows)
//   5. hash_block                 every block, with the final hyperplanes of each run
//   6. fold_bucket_sums           block after block, over the final buckets
//   7. centroid_similarities, isolation_scores_of_block, stability_scores_of_block: every block
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/lsh/hashing.hpp"

namespace qov {

inline constexpr std::size_t kStageRowAlignment = kHashBlockRows;

// The block's rows each divided by its norm, as the fits normalise them, into out (x.n x x.d).
void normalise_block(const RowBlock& x, float* out);

// num_bits x dim random unit hyperplanes drawn from generator_from_seed(seed).
Matrix random_hyperplanes(std::size_t dim, std::size_t num_bits, std::uint64_t seed);

// Bucket id of every row of a normalised block (planes: k x d with k <= 64, d = the block's width).
Result<std::vector<std::uint64_t>> hash_block(const RowBlock& x, const RowBlock& planes);

// Adds every row of a normalised block whose id is one of `keys` (ascending, distinct) to its row
// of `sums` (keys.size() x d), in row order; rows of other ids are skipped.
Status fold_bucket_sums(const RowBlock& x, const std::uint64_t* ids, std::size_t id_count,
                        const std::vector<std::uint64_t>& keys, Matrix& sums);

// Turns sums of counts[b] rows into unit centroids in place.
Status finish_centroids(Matrix& sums, const std::vector<std::uint64_t>& counts);

// Cosine similarity of every row of a normalised block with the centroid of its bucket (centroids
// row b belongs to keys[b]; every id must be a key).
Result<std::vector<float>> centroid_similarities(const RowBlock& x, const std::uint64_t* ids,
                                                 std::size_t id_count,
                                                 const std::vector<std::uint64_t>& keys,
                                                 const RowBlock& centroids);

// Isolation scores of a normalised block whose first row is item first_item of a collection,
// against the normalised reference rows (row j is item sample[j] of the collection).
Result<std::vector<float>> isolation_scores_of_block(const RowBlock& x, std::uint64_t first_item,
                                                     const RowBlock& reference_rows,
                                                     const std::vector<std::uint64_t>& sample);

// Stability scores from the ids of `runs` reseeded hashes: ids[r * n + i] is item i in run r.
Result<std::vector<float>> stability_scores_of_block(const std::uint64_t* ids, std::size_t runs,
                                                     std::size_t n);

// The float32 sum start + v[0] + v[1] + ... in index order: one step of the report's means.
float sum_in_order(const float* v, std::size_t n, float start);

}  // namespace qov
