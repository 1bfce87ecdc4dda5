// The default fit: the rows normalised into a working copy, then the two-stage hash with the
// classifier's own seed.
#include <utility>

#include "core/classifier/classifier.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"

namespace qov {

Status DensityClassifier::fit_flat(const RowBlock& x) {
  QOV_RETURN_IF_ERROR(check_scored_fit(x.n, x.d));
  // The caller's rows stay untouched; the normalised copy lives only until fit_internal_flat
  // returns, and the classifier keeps no pointer into it.
  const std::vector<float> normalised = normalise_rows(x);
  fit_internal_flat({normalised.data(), x.n, x.d});
  return Status::ok();
}

Status DensityClassifier::fit_rows(const std::vector<std::vector<float>>& rows) {
  // Emptiness is tested here because the next line reads rows[0]; check_scored_fit then matches
  // that row's length to embedding_dim.
  if (rows.empty()) return invalid_value("Embeddings cannot be empty");
  const std::size_t d = rows[0].size();
  QOV_RETURN_IF_ERROR(check_scored_fit(rows.size(), d));
  // Row 0 already matches embedding_dim, so comparing every later row with d enforces the width on
  // all rows.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() != d) {
      return invalid_value("All rows must have the same length: row " + std::to_string(i) +
                           " has " + std::to_string(rows[i].size()) + " values, expected " +
                           std::to_string(d));
    }
  }
  std::vector<float> block(rows.size() * d);
  // Each row is normalised straight into its slot of the contiguous block, so no separate copy is
  // made.
  parallel_for(rows.size(), 256,
               [&](std::size_t i) { normalise_into(rows[i].data(), d, block.data() + i * d); });
  fit_internal_flat({block.data(), rows.size(), d});
  return Status::ok();
}

void DensityClassifier::fit_internal_flat(const RowBlock& x) {
  // The hash outputs are moved into the classifier's fields, and the ids go through the shared
  // finishing steps.
  TwoStageHash h = two_stage_hash(x, two_stage_config(), seed);
  hyperplanes = std::move(h.hyperplanes);
  stage1_variance_explained = h.variance_share;
  eigenvalues = std::move(h.eigenvalues);
  finish_fit(x, std::move(h.ids));
}

}  // namespace qov
