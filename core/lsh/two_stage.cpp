/*
 * Builds the two-stage hash: stage1_hyperplanes buckets the rows with random planes drawn from
 * stage1_seed, then replaces those planes with PCA directions of the bucket centroids when there
 * are enough centroids. two_stage_hash runs stage 1 and hashes every row again with whichever
 * planes it chose.
 */
#include "core/lsh/two_stage.hpp"

#include <utility>

#include "core/kernels/rng.hpp"
#include "core/lsh/buckets.hpp"
#include "core/lsh/hashing.hpp"

namespace qov {

Stage1Hyperplanes stage1_hyperplanes(const RowBlock& x, const TwoStageConfig& config,
                                     std::uint64_t stage1_seed) {
  ChaCha8 g = generator_from_seed(stage1_seed);
  Matrix random_planes = generate_random_hyperplanes(config.embedding_dim, g, config.num_bits);
  const std::vector<std::uint64_t> stage1 = hash_embeddings(x, random_planes);
  const Matrix centroids = compute_all_centroids_flat(x, stage1, 2);

  Stage1Hyperplanes out;
  // PCA only with more centroids than bits; for example, 16 bits and 10 centroids (or none) keep
  // the random planes.
  if (config.num_bits < centroids.rows) {
    PcaResult pca = compute_pca({centroids.data.data(), centroids.rows, x.d}, config.num_bits,
                                config.pca_seed, config.embedding_dim);
    out.hyperplanes = std::move(pca.hyperplanes);
    out.variance_share = pca.variance_share;
    out.eigenvalues = std::move(pca.eigenvalues);
    out.from_pca = true;
  } else {
    out.hyperplanes = std::move(random_planes);
  }
  return out;
}

TwoStageHash two_stage_hash(const RowBlock& x, const TwoStageConfig& config,
                            std::uint64_t stage1_seed) {
  TwoStageHash out;
  // Fills only the base part, so `ids` stays empty until the next line.
  static_cast<Stage1Hyperplanes&>(out) = stage1_hyperplanes(x, config, stage1_seed);
  out.ids = hash_embeddings(x, out.hyperplanes);
  return out;
}

}  // namespace qov
