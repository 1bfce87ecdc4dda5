// The density classifier record: per-item bucket assignment and raw density metrics of one
// embedding collection, the fits that produce them and the report that sums them up. The
// classifier never keeps the embeddings; operations that need them take the same matrix again.
// The refinements and structure analyses of a fitted classifier are free functions over this
// record (core/analysis/), so the record knows nothing of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/lsh/hashing.hpp"
#include "core/lsh/two_stage.hpp"

namespace qov {

inline constexpr const char* kNotFitted = "Classifier not fitted. Call fit() first.";
inline constexpr std::size_t kMaxBits = 64;

// A copy of the rows, each divided by its Euclidean norm (rows with norm 0 or NaN copied as is).
std::vector<float> normalise_rows(const RowBlock& x);
void normalise_rows_into(const RowBlock& x, float* out);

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
  // The input checks of a fit that ends with the per-item scores (finish_fit): check_embeddings,
  // and the stability runs' ids for n items (n x num_stability_seeds) must be addressable.
  Status check_scored_fit(std::size_t n, std::size_t d) const;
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

  // Finishing steps shared by every fit, given the normalised block and the final ids: store the
  // ids, group them, fill sizes and centroid similarities (assign_buckets), compute or fill the
  // scores (compute_scores), mark fitted. A refinement stores its new assignment through
  // assign_buckets alone, keeping the scores of the fit.
  void finish_fit(const RowBlock& x, std::vector<std::uint64_t> ids);
  void assign_buckets(const RowBlock& x, std::vector<std::uint64_t> ids);
  void compute_scores(const RowBlock& x);

  // PCA of a block with this classifier's seed and embedding_dim.
  PcaResult compute_pca_flat(const RowBlock& x, std::size_t k) const;
  // The default fit's two-stage hash at this classifier's width, depth and seed.
  TwoStageConfig two_stage_config() const { return {embedding_dim, num_bits, seed}; }

  void compute_isolation_scores_flat(const RowBlock& x);
  void compute_stability_scores_flat(const RowBlock& x);

  DensityReport report() const;
};

}  // namespace qov
