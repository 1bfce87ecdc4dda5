// The density classifier record: per-item bucket assignment and raw density metrics of one
// embedding collection, the fits that produce them and the report that sums them up. The
// classifier never keeps the embeddings; operations that need them take the same matrix again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/structure.hpp"
#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/lsh/hashing.hpp"

namespace qov {

inline constexpr const char* kNotFitted = "Classifier not fitted. Call fit() first.";
inline constexpr std::size_t kMaxBits = 64;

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

// A copy of the rows, each divided by its Euclidean norm (rows with norm 0 or NaN copied as is).
std::vector<float> normalise_rows(const RowBlock& x);

// Mean of the listed rows (summed in list order), scaled to unit length when its norm is positive.
std::vector<float> compute_centroid_flat(const RowBlock& x, const std::size_t* members,
                                         std::size_t count);

// One centroid row per bucket with at least min_size members, in ascending bucket id order.
Matrix compute_all_centroids_flat(const RowBlock& x, const std::vector<std::uint64_t>& ids,
                                  std::size_t min_size);

struct DensityReport {
  std::uint64_t corpus_size = 0;
  std::uint64_t num_buckets = 0;
  float stage1_variance_explained = 0.0f;
  float mean_bucket_size = 0.0f;
  std::uint64_t median_bucket_size = 0;
  std::uint64_t max_bucket_size = 0;
  float mean_centroid_similarity = 0.0f;
  float mean_isolation_score = 0.0f;
  float mean_stability_score = 0.0f;
};

std::string report_to_string(const DensityReport& r);
std::string report_repr(const DensityReport& r);

struct DensityClassifier {
  // Per-item sequences (entry i describes row i of the fitted matrix).
  std::vector<std::uint64_t> bucket_ids;
  std::vector<std::uint32_t> bucket_sizes;
  std::vector<float> centroid_similarities;
  std::vector<float> isolation_scores;
  std::vector<float> stability_scores;
  std::vector<float> eigenvalues;
  std::optional<Matrix> hyperplanes;
  // Constructor fields.
  std::size_t embedding_dim = 0;
  std::size_t num_bits = 14;
  std::uint64_t seed = 31;
  std::size_t num_stability_seeds = 0;
  bool skip_isolation = false;
  ComputeBackend backend = ComputeBackend::kCpu;
  // Fit summary.
  std::size_t num_buckets = 0;
  float stage1_variance_explained = 0.0f;
  bool fitted = false;

  // Validates the constructor arguments: the backend name, 1 <= embedding_dim, num_bits <= 64.
  static Result<DensityClassifier> create(std::size_t embedding_dim, std::size_t num_bits,
                                          std::uint64_t seed, std::size_t num_stability_seeds,
                                          bool skip_isolation, std::string_view backend);

  // Input checks shared by the fits: non-empty, width equal to embedding_dim.
  Status check_embeddings(std::size_t n, std::size_t d) const;
  Status check_fitted() const;

  // Default two-stage fit on the caller's rows (normalised into a working copy).
  Status fit_flat(const RowBlock& x);
  // List form: rows of equal length, the first of which must match embedding_dim.
  Status fit_rows(const std::vector<std::vector<float>>& rows);
  // Default fit on an already normalised block.
  void fit_internal_flat(const RowBlock& x);

  // PCA on all normalised rows (random hyperplanes when n <= num_bits).
  Status fit_raw_pca_flat(const RowBlock& x);
  // Bucketing with the caller's hyperplanes (k x d block, k <= 64); sets num_bits to k.
  Status fit_with_hyperplanes_flat(const RowBlock& x, const RowBlock& planes);

  // Alternative fits; each refuses its undefined cases with an error before any state changes.
  Status fit_itq_flat(const RowBlock& x, std::size_t max_iterations);
  Result<std::uint64_t> fit_ensemble_flat(const RowBlock& x, std::size_t num_seeds);
  struct IterativeOutcome {
    std::uint64_t iterations = 0;
    std::uint64_t changed = 0;
  };
  Result<IterativeOutcome> fit_iterative_flat(const RowBlock& x, std::size_t max_iterations);
  Status fit_recursive_flat(const RowBlock& x, std::size_t bits_per_level, std::size_t max_depth,
                            std::size_t min_bucket_size);
  Status fit_hierarchical_flat(const RowBlock& x, std::size_t coarse_bits, std::size_t fine_bits);

  // Refinements and analyses take the fitted rows again, as passed (not normalised). The input
  // check refuses an unfitted classifier and a matrix whose shape differs from the fitted one.
  Status check_refinement_input(std::size_t n, std::size_t d) const;
  std::uint64_t voronoi_refine_flat(const RowBlock& x, std::uint32_t max_hamming_distance);
  struct MarginOutcome {
    std::uint64_t checked = 0;
    std::uint64_t reassigned = 0;
  };
  MarginOutcome voronoi_refine_margin_flat(const RowBlock& x, std::uint32_t max_hamming_distance,
                                           float margin_threshold);
  std::uint64_t voronoi_refine_adaptive_flat(const RowBlock& x);
  BridgeAnalysis analyze_bridges_flat(const RowBlock& x, float bridge_threshold,
                                      float connection_threshold) const;
  BridgePersistence bridge_persistence_analysis(const RowBlock& x, float relative_threshold) const;
  MultiResolutionAnalysis multi_resolution_analysis(std::uint32_t dense_threshold) const;

  // Finishing steps shared by every fit, given the normalised block and the final ids: store the
  // ids, group them, fill sizes and centroid similarities (assign_buckets), compute or fill the
  // scores (compute_scores), mark fitted.
  void finish_fit(const RowBlock& x, std::vector<std::uint64_t> ids);
  void assign_buckets(const RowBlock& x, std::vector<std::uint64_t> ids);
  void compute_scores(const RowBlock& x);

  // PCA of a block with this classifier's seed and embedding_dim.
  PcaResult compute_pca_flat(const RowBlock& x, std::size_t k) const;

  void compute_isolation_scores_flat(const RowBlock& x);
  void compute_stability_scores_flat(const RowBlock& x);

  DensityReport report() const;
};

// Stage 1 of the default fit: random hyperplanes from stage1_seed, centroids of the resulting
// buckets with at least two members, and the PCA of those centroids when there are more of them
// than num_bits (otherwise the random hyperplanes themselves).
struct Stage1Hyperplanes {
  Matrix hyperplanes;
  float variance_share = 0.0f;
  std::vector<float> eigenvalues;
  bool from_pca = false;
};
Stage1Hyperplanes stage1_hyperplanes(const DensityClassifier& c, const RowBlock& x,
                                     std::uint64_t stage1_seed);

// The two-stage hash: stage 1, then the ids of every row under its hyperplanes.
struct TwoStageHash : Stage1Hyperplanes {
  std::vector<std::uint64_t> ids;
};
TwoStageHash two_stage_hash(const DensityClassifier& c, const RowBlock& x,
                            std::uint64_t stage1_seed);

}  // namespace qov
