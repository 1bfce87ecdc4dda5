/*
 * Summarises how evenly a block's rows spread over buckets at a range of hash depths, and picks a
 * depth from those summaries. analyze_bit_depths runs one default fit per depth (skip_isolation
 * on, CPU backend, the caller's seed), groups the resulting ids with group_by_bucket and hands the
 * group sizes to bit_depth_stats, so the list comes back in ascending depth order.
 * select_optimal_bit_depth reads that list front to back, so with analyze_bit_depths' output its
 * first match is the shallowest qualifying depth. The two string functions render one summary,
 * printing the mean with one decimal through format_fixed.
 */
#include "core/classifier/bit_depth.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/base/interrupt.hpp"
#include "core/base/text_format.hpp"
#include "core/classifier/classifier.hpp"
#include "core/lsh/buckets.hpp"

namespace qov {

BitDepthStats bit_depth_stats(std::uint64_t bits, std::vector<std::uint64_t> sizes) {
  BitDepthStats s;
  s.bits = bits;
  // An empty size list leaves every count and the mean at zero, with only bits set.
  if (sizes.empty()) return s;
  std::sort(sizes.begin(), sizes.end());
  s.num_buckets = sizes.size();
  s.max_bucket_size = sizes.back();
  // Index size/2 of the sorted list is the upper middle for an even count: sizes {1, 3, 5, 7} give
  // 5, not 4.
  s.median_bucket_size = sizes[sizes.size() / 2];
  s.min_bucket_size = sizes.front();
  const std::uint64_t total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
  // The mean is taken in float32 from the exact 64-bit total: 10 items in 4 buckets give 2.5.
  s.mean_bucket_size = static_cast<float>(total) / static_cast<float>(sizes.size());
  for (std::uint64_t v : sizes) {
    // Both bounds are strict, so a bucket of exactly 1000 items counts in neither tally and a
    // bucket of exactly 10 is not under 10.
    if (v > 1000) ++s.buckets_over_1000;
    if (v < 10) ++s.buckets_under_10;
  }
  return s;
}

Result<std::vector<BitDepthStats>> analyze_bit_depths(const RowBlock& x, std::size_t min_bits,
                                                      std::size_t max_bits, std::uint64_t seed) {
  std::vector<BitDepthStats> out;
  // An empty or inverted depth range returns an empty list before any input check, even on an
  // empty block.
  if (min_bits >= max_bits) return out;
  if (x.n == 0) return invalid_value("Embeddings cannot be empty");
  // Every depth is checked before any fit runs: a depth beyond a 64-bit id is refused up front.
  if (max_bits - 1 > kMaxBits) {
    return invalid_value("max_bits must be at most 65 (depths up to 64 bits), got " +
                         std::to_string(max_bits));
  }
  if (x.d == 0) return invalid_value("Embeddings must have at least one column");
  // The interrupt check comes before each depth's fit, so a stop returns kInterrupted and the
  // depths already summarised are dropped with the partial list.
  for (std::size_t bits = min_bits; bits < max_bits; ++bits) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    // With skip_isolation set, check_scored_fit skips the stability-size check and compute_scores
    // only fills constants, so the 3 stability seeds cost nothing here.
    QOV_ASSIGN_OR_RETURN(DensityClassifier c,
                         DensityClassifier::create(x.d, bits, seed, 3, true, "cpu"));
    QOV_RETURN_IF_ERROR(c.fit_flat(x));
    const BucketGroups groups = group_by_bucket(c.bucket_ids);
    std::vector<std::uint64_t> sizes(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) sizes[g] = groups.group_size(g);
    out.push_back(bit_depth_stats(bits, std::move(sizes)));
  }
  return out;
}

std::optional<std::uint64_t> select_optimal_bit_depth(const std::vector<BitDepthStats>& stats,
                                                      std::uint64_t max_bucket,
                                                      float target_mean_bucket) {
  // No summaries means no depth to pick.
  if (stats.empty()) return std::nullopt;
  // First pass: the earliest entry whose mean reaches the target and whose largest bucket stays
  // within max_bucket.
  for (const BitDepthStats& s : stats) {
    if (s.mean_bucket_size >= target_mean_bucket && s.max_bucket_size <= max_bucket) {
      return s.bits;
    }
  }
  const std::uint64_t limit = max_bucket * 2;  // wraps modulo 2^64
  std::optional<std::uint64_t> best;
  std::uint64_t best_key = 0;
  for (const BitDepthStats& s : stats) {
    if (s.max_bucket_size > limit) continue;
    // Fallback: among entries whose largest bucket is at most twice max_bucket, the smallest
    // whole-number distance from the target wins. Means 12.9 and 12.1 against a target of 10 give
    // distances 2.9 and 2.1, both key 2, and the strict comparison keeps the earlier entry.
    const float diff = std::fabs(s.mean_bucket_size - target_mean_bucket);
    // Saturating truncation toward zero; NaN gives 0.
    std::uint64_t key;
    if (std::isnan(diff)) {
      key = 0;
    } else if (diff >= 18446744073709551616.0f) {
      key = std::numeric_limits<std::uint64_t>::max();
    } else {
      key = static_cast<std::uint64_t>(diff);
    }
    if (!best || key < best_key) {
      best = s.bits;
      best_key = key;
    }
  }
  if (best) return best;
  // When every entry's largest bucket exceeds the doubled limit, the first entry's depth is
  // returned.
  return stats.front().bits;
}

std::string bit_depth_stats_to_string(const BitDepthStats& s) {
  return "Bits: " + std::to_string(s.bits) + "\n  Buckets: " + std::to_string(s.num_buckets) +
         "\n  Mean: " + format_fixed(s.mean_bucket_size, 1) +
         ", Median: " + std::to_string(s.median_bucket_size) +
         ", Max: " + std::to_string(s.max_bucket_size) +
         ", Min: " + std::to_string(s.min_bucket_size) +
         "\n  >1000: " + std::to_string(s.buckets_over_1000) +
         ", <10: " + std::to_string(s.buckets_under_10);
}

std::string bit_depth_stats_repr(const BitDepthStats& s) {
  return "BitDepthStats(bits=" + std::to_string(s.bits) +
         ", buckets=" + std::to_string(s.num_buckets) +
         ", mean=" + format_fixed(s.mean_bucket_size, 1) +
         ", max=" + std::to_string(s.max_bucket_size) + ")";
}

}  // namespace qov
