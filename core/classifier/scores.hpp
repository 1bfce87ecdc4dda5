// The per-item score kernels behind the isolation and stability scores, shared by the in-memory
// fit and the block stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/matrix.hpp"
#include "core/kernels/reference_panels.hpp"

namespace qov {

// Items 0..n-1 when n <= 1000, otherwise the first 1000 entries of a partial Fisher-Yates
// shuffle driven by generator_from_seed(seed + 12345).
std::vector<std::size_t> reference_sample(std::size_t n, std::uint64_t seed);

// Isolation scores of the rows of x, whose first row is item first_item of the whole collection,
// against the packed reference sample (sample[j] is the item id of panel row j; an item is never
// compared with itself). Writes x.n scores to out.
void isolation_scores_of_rows(const ReferencePanels& panels, const std::vector<std::size_t>& sample,
                              const RowBlock& x, std::size_t first_item, float* out);

// Run r (1-based) of the stability scores hashes with stage-1 seed seed + r * kStabilitySeedStep.
inline constexpr std::uint64_t kStabilitySeedStep = 1000;

// Stability score of one item from its bucket ids under `runs` reseeded hashes (runs >= 2): 1.0
// when they all agree, down to 0.0 when all differ. Reorders ids.
float stability_from_runs(std::uint64_t* ids, std::size_t runs);

}  // namespace qov
