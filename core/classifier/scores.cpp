// Per-item isolation and stability scores.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/base/checked_size.hpp"
#include "core/classifier/classifier.hpp"
#include "core/classifier/scores.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/reference_panels.hpp"

namespace qov {
namespace {

constexpr std::size_t kReferenceSample = 1000;
constexpr std::size_t kTopK = 10;
constexpr std::uint64_t kIsolationSeedOffset = 12345;
constexpr std::size_t kItemsPerTask = 32;

// Mean of the best min(10, L) similarities minus the entry at position L / 2 of the list sorted in
// descending order. `sims` holds the similarities in sample order and is reordered.
float isolation_from_similarities(std::vector<float>& sims) {
  const std::size_t len = sims.size();
  if (len == 0) return 0.0f;
  const std::size_t k = std::min(kTopK, len);
  const bool has_nan = std::any_of(sims.begin(), sims.end(), [](float v) { return std::isnan(v); });
  if (has_nan) {
    // NaN compares equal to every value and stays where the stable sort leaves it.
    std::stable_sort(sims.begin(), sims.end(), [](float a, float b) { return a > b; });
    float top = 0.0f;
    for (std::size_t i = 0; i < k; ++i) top += sims[i];
    return top / static_cast<float>(k) - sims[len / 2];
  }
  // Without NaN the order is total up to equal values, so a bounded insertion for the best k and a
  // selection for the median give exactly the entries of the sorted list.
  float best[kTopK] = {};  // the first k entries are written before any is read
  std::size_t filled = 0;
  for (float v : sims) {
    if (filled < k) {
      std::size_t p = filled++;
      while (p > 0 && best[p - 1] < v) {
        best[p] = best[p - 1];
        --p;
      }
      best[p] = v;
    } else if (v > best[k - 1]) {
      std::size_t p = k - 1;
      while (p > 0 && best[p - 1] < v) {
        best[p] = best[p - 1];
        --p;
      }
      best[p] = v;
    }
  }
  float top = 0.0f;
  for (std::size_t i = 0; i < k; ++i) top += best[i];
  auto mid = sims.begin() + static_cast<std::ptrdiff_t>(len / 2);
  std::nth_element(sims.begin(), mid, sims.end(), [](float a, float b) { return a > b; });
  return top / static_cast<float>(k) - *mid;
}

}  // namespace

std::vector<std::size_t> reference_sample(std::size_t n, std::uint64_t seed) {
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  if (n <= kReferenceSample) return idx;
  ChaCha8 g = generator_from_seed(seed + kIsolationSeedOffset);
  for (std::size_t i = 0; i < kReferenceSample; ++i) {
    const auto j = static_cast<std::size_t>(draw_index(g, i, n));
    std::swap(idx[i], idx[j]);
  }
  idx.resize(kReferenceSample);
  return idx;
}

void isolation_scores_of_rows(const ReferencePanels& panels, const std::vector<std::size_t>& sample,
                              const RowBlock& x, std::size_t first_item, float* out) {
  const std::size_t n = x.n;
  const std::size_t ld = panels.padded_rows();
  const std::size_t tasks = (n + kItemsPerTask - 1) / kItemsPerTask;
  parallel_for(tasks, 1, [&](std::size_t task) {
    const std::size_t first = task * kItemsPerTask;
    const std::size_t count = std::min(kItemsPerTask, n - first);
    std::vector<float> block(count * ld);
    panels.dots(x, first, count, block.data(), ld);
    std::vector<float> sims;
    sims.reserve(sample.size());
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t a = first + r;
      const float* row = block.data() + r * ld;
      sims.clear();
      for (std::size_t j = 0; j < sample.size(); ++j) {
        if (sample[j] != first_item + a) sims.push_back(row[j]);
      }
      out[a] = isolation_from_similarities(sims);
    }
  });
}

float stability_from_runs(std::uint64_t* ids, std::size_t runs) {
  std::sort(ids, ids + runs);
  const std::size_t distinct = static_cast<std::size_t>(std::unique(ids, ids + runs) - ids);
  const float denom = static_cast<float>(runs) - 1.0f;
  return 1.0f - ((static_cast<float>(distinct) - 1.0f) / denom);
}

void DensityClassifier::compute_isolation_scores_flat(const RowBlock& x) {
  const std::size_t n = x.n;
  isolation_scores.assign(n, 0.0f);
  const std::vector<std::size_t> sample = reference_sample(n, seed);
  const ReferencePanels panels(x, sample);
  std::vector<float> scores(n, 0.0f);
  isolation_scores_of_rows(panels, sample, x, 0, scores.data());
  isolation_scores = std::move(scores);
}

void DensityClassifier::compute_stability_scores_flat(const RowBlock& x) {
  const std::size_t n = x.n;
  const std::size_t runs = num_stability_seeds;
  if (runs <= 1) {
    stability_scores.assign(n, 1.0f);
    return;
  }
  // ids of run r for item i at [i * runs + r]: each item's runs sit together for the final count.
  // The fits refuse sizes that wrap before anything changes (check_scored_fit); reaching one here
  // is an internal failure, never an overrun.
  std::vector<std::uint64_t> per_item(
      array_elements<std::uint64_t>(n, runs, "Stability scoring").value());
  for (std::size_t r = 1; r <= runs; ++r) {
    if (interrupted()) return;  // the interrupted call discards the scores
    const TwoStageHash h = two_stage_hash(x, two_stage_config(), seed + kStabilitySeedStep * r);
    for (std::size_t i = 0; i < n; ++i) per_item[i * runs + (r - 1)] = h.ids[i];
  }
  std::vector<float> scores(n);
  parallel_for(n, 1024, [&](std::size_t i) {
    scores[i] = stability_from_runs(per_item.data() + i * runs, runs);
  });
  stability_scores = std::move(scores);
}

}  // namespace qov
