// Structure analyses of a fitted classifier (bridges, bridge persistence, multi-resolution
// recovery), their result records and the records' text forms. Each record owns copies of its
// data; no analysis changes the classifier.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/matrix.hpp"
#include "core/classifier/classifier.hpp"

namespace qov {

struct BridgeConnection {
  std::uint64_t item = 0;
  std::uint64_t home = 0;
  std::vector<std::uint64_t> connected;  // ascending, never the home bucket
};

struct BridgeAnalysis {
  std::vector<std::uint64_t> bridge_indices;
  std::vector<BridgeConnection> connections;    // one per bridge, in bridge order
  std::vector<std::uint64_t> bucket_ids;        // distinct ids ascending (U entries)
  std::vector<std::uint32_t> adjacency_matrix;  // U x U, row-major
  std::uint64_t n_buckets = 0;
  float bridge_threshold = 0.0f;

  std::vector<std::uint64_t> bridges_between(std::uint64_t a, std::uint64_t b) const;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> top_connected_pairs(
      std::size_t top_k) const;
  std::uint32_t total_connections() const;  // sum of the matrix / 2, in 32-bit arithmetic
  std::uint64_t connected_pairs() const;    // non-zero entries / 2
};

std::string bridge_analysis_to_string(const BridgeAnalysis& r);
std::string bridge_analysis_repr(const BridgeAnalysis& r);

struct PersistentPair {
  std::uint64_t bucket_a = 0;
  std::uint64_t bucket_b = 0;
  std::uint32_t persistence = 0;
  std::uint32_t min_depth = 0;
  std::uint32_t max_depth = 0;
};

struct BridgePersistence {
  std::uint64_t n_items = 0;
  std::uint64_t num_bits = 0;
  std::vector<std::uint32_t> bridge_persistence;
  std::vector<std::uint32_t> max_bridge_depth;
  std::vector<std::uint32_t> min_bridge_depth;
  std::vector<float> bridge_ratio;
  std::vector<std::uint64_t> bridges_per_depth;
  std::vector<std::uint64_t> pairs_per_depth;
  std::vector<std::uint64_t> buckets_per_depth;
  std::vector<PersistentPair> pairs;  // persistence descending, then (bucket_a, bucket_b)
  float relative_threshold = 0.0f;

  std::uint64_t connectors() const;
  std::uint32_t max_persistence() const;
};

std::string bridge_persistence_to_string(const BridgePersistence& r);
std::string bridge_persistence_repr(const BridgePersistence& r);

struct MultiResolutionAnalysis {
  std::uint64_t n_items = 0;
  std::uint64_t num_bits = 0;
  std::vector<std::uint32_t> recovery_depth;
  std::vector<float> recovery_ratio;
  std::vector<std::uint64_t> buckets_per_depth;
  std::vector<float> mean_size_per_depth;
  std::uint32_t dense_threshold = 0;
};

std::string multi_resolution_to_string(const MultiResolutionAnalysis& r);
std::string multi_resolution_repr(const MultiResolutionAnalysis& r);

// Bridges are the items whose centroid similarity is below bridge_threshold; each connects to
// every other bucket whose centroid it reaches with a similarity of at least connection_threshold.
// Takes the fitted rows again (checked as for the refinements).
Result<BridgeAnalysis> analyze_bridges(const DensityClassifier& clf, const RowBlock& x,
                                       float bridge_threshold, float connection_threshold);

// At every depth K = 1..num_bits the items are grouped by the low K bits of their bucket ids; an
// item is a connector at depth K when its similarity to another coarse bucket's centroid, divided
// by the one to its own, reaches relative_threshold. Takes the fitted rows again.
Result<BridgePersistence> bridge_persistence_analysis(const DensityClassifier& clf,
                                                      const RowBlock& x, float relative_threshold);

// For every item, the smallest depth K at which its coarse bucket holds at least dense_threshold
// items (0 when its own bucket already does, num_bits + 1 when no depth does). Needs no rows.
Result<MultiResolutionAnalysis> multi_resolution_analysis(const DensityClassifier& clf,
                                                          std::uint32_t dense_threshold);

// Coarse id at depth k: the low k bits (all 64 at k = 64).
inline std::uint64_t coarse_mask(std::uint64_t k) {
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

}  // namespace qov
