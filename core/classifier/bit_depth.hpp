// Bit-depth analysis: one default fit per candidate depth, summarised by its bucket size
// distribution, and the heuristic that picks a depth from those summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"

namespace qov {

struct BitDepthStats {
  std::uint64_t bits = 0;
  std::uint64_t num_buckets = 0;
  std::uint64_t max_bucket_size = 0;
  std::uint64_t median_bucket_size = 0;
  std::uint64_t min_bucket_size = 0;
  float mean_bucket_size = 0.0f;
  std::uint64_t buckets_over_1000 = 0;
  std::uint64_t buckets_under_10 = 0;
};

// Summary of a list of bucket sizes (one entry per bucket) at the given depth.
BitDepthStats bit_depth_stats(std::uint64_t bits, std::vector<std::uint64_t> sizes);

// Depths min_bits .. max_bits - 1, each fitted with skip_isolation on the caller's block.
// Refuses empty input, a zero-width block and depths above 64 before fitting anything.
Result<std::vector<BitDepthStats>> analyze_bit_depths(const RowBlock& x, std::size_t min_bits,
                                                      std::size_t max_bits, std::uint64_t seed);

std::optional<std::uint64_t> select_optimal_bit_depth(const std::vector<BitDepthStats>& stats,
                                                      std::uint64_t max_bucket,
                                                      float target_mean_bucket);

std::string bit_depth_stats_to_string(const BitDepthStats& s);
std::string bit_depth_stats_repr(const BitDepthStats& s);

}  // namespace qov
