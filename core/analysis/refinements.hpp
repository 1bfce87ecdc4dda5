// Voronoi refinements of a fitted classifier: items move to the existing bucket whose normalised
// centroid is most similar, among Hamming-neighbouring buckets (plain and adaptive) or only for
// items near a hyperplane (margin). Each takes the fitted rows again, as passed (not normalised),
// refuses an unfitted classifier and a matrix whose shape differs from the fitted one before
// anything is read, and replaces the assignment only once the new one is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/classifier/classifier.hpp"

namespace qov {

// The input check of every refinement and of the structure analyses that take rows: fitted, width
// embedding_dim, one row per fitted item.
Status check_refinement_input(const DensityClassifier& clf, std::size_t n, std::size_t d);

// Every item against the buckets within max_hamming_distance differing bits of its own (capped at
// 3), or against every bucket when max_hamming_distance >= num_bits. Returns the items moved.
Result<std::uint64_t> voronoi_refine(DensityClassifier& clf, const RowBlock& x,
                                     std::uint32_t max_hamming_distance);

struct MarginOutcome {
  std::uint64_t checked = 0;     // items whose smallest |projection| is below the threshold
  std::uint64_t reassigned = 0;  // of those, the items moved
};

// Only the items whose smallest absolute projection on a hyperplane is below margin_threshold,
// each against the buckets within max_hamming_distance bits (capped at 2); a tie with the own
// bucket keeps the item in place.
Result<MarginOutcome> voronoi_refine_margin(DensityClassifier& clf, const RowBlock& x,
                                            std::uint32_t max_hamming_distance,
                                            float margin_threshold);

// The search radius of each item from its centroid similarity: below 0.5 three bits, below 0.7
// two, otherwise one. Returns the items moved.
Result<std::uint64_t> voronoi_refine_adaptive(DensityClassifier& clf, const RowBlock& x);

}  // namespace qov
