// The two-stage hash of the default fit: random unit hyperplanes bucket the rows, the centroids of
// the buckets with at least two members go through a PCA, and the rows are hashed again with the
// principal directions. Deterministic functions of the rows, the configuration and the seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/matrix.hpp"

namespace qov {

// The shape of the hash and the seed of its PCA: num_bits hyperplanes of width embedding_dim,
// with the PCA drawing its start vectors (or its fallback hyperplanes) from pca_seed as
// compute_pca does.
struct TwoStageConfig {
  std::size_t embedding_dim = 0;
  std::size_t num_bits = 0;
  std::uint64_t pca_seed = 0;
};

// Stage 1: random hyperplanes from stage1_seed, centroids of the resulting buckets with at least
// two members, and the PCA of those centroids when there are more of them than num_bits
// (otherwise the random hyperplanes themselves).
struct Stage1Hyperplanes {
  Matrix hyperplanes;
  float variance_share = 0.0f;
  std::vector<float> eigenvalues;
  bool from_pca = false;
};
Stage1Hyperplanes stage1_hyperplanes(const RowBlock& x, const TwoStageConfig& config,
                                     std::uint64_t stage1_seed);

// The two-stage hash: stage 1, then the ids of every row under its hyperplanes.
struct TwoStageHash : Stage1Hyperplanes {
  std::vector<std::uint64_t> ids;
};
TwoStageHash two_stage_hash(const RowBlock& x, const TwoStageConfig& config,
                            std::uint64_t stage1_seed);

}  // namespace qov
