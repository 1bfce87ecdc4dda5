// Structure analyses of a fitted classifier: bridge items and the bucket connectivity they give,
// bridge persistence across coarser bit depths, and multi-resolution recovery of outliers. None of
// them changes the classifier.
#include "core/analysis/structure.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/analysis/refinements.hpp"
#include "core/analysis/working_set.hpp"
#include "core/base/checked_size.hpp"
#include "core/base/text_format.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/reference_panels.hpp"

namespace qov {
namespace {

// Serial passes over the items ask whether to stop once per this many items.
constexpr std::size_t kItemsPerCheck = 4096;

// Hashes an (id, id) pair for the per-pair depth masks. The first id is multiplied before the XOR
// with the second, so a pair and its swap usually land on different hashes.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
  }
};

}  // namespace

// ---- Bridges -------------------------------------------------------------------------------

std::vector<std::uint64_t> BridgeAnalysis::bridges_between(std::uint64_t a, std::uint64_t b) const {
  std::vector<std::uint64_t> out;
  // A connection links home to other when its home matches and other is in its connected list.
  // binary_search is valid because connected is filled in ascending bucket-id order. Both
  // directions are tried, so a bridge homed in either bucket counts, and each bridge appears at
  // most once, in bridge order.
  const auto links = [](const BridgeConnection& c, std::uint64_t home, std::uint64_t other) {
    return c.home == home && std::binary_search(c.connected.begin(), c.connected.end(), other);
  };
  for (const BridgeConnection& c : connections) {
    if (links(c, a, b) || links(c, b, a)) out.push_back(c.item);
  }
  return out;
}

std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>>
BridgeAnalysis::top_connected_pairs(std::size_t top_k) const {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> pairs;
  // Only the upper triangle (b > a) is scanned: the matrix is symmetric, so each unordered bucket
  // pair is listed once with its count.
  const std::size_t u = n_buckets;
  for (std::size_t a = 0; a < u; ++a) {
    for (std::size_t b = a + 1; b < u; ++b) {
      const std::uint32_t count = adjacency_matrix[a * u + b];
      if (count != 0) pairs.emplace_back(bucket_ids[a], bucket_ids[b], count);
    }
  }
  // stable_sort keeps the row-major scan order among equal counts, so ties come out in ascending
  // (bucket_ids[a], bucket_ids[b]) order. A top_k of 0 returns nothing.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& l, const auto& r) { return std::get<2>(l) > std::get<2>(r); });
  if (pairs.size() > top_k) pairs.resize(top_k);
  return pairs;
}

std::uint32_t BridgeAnalysis::total_connections() const {
  std::uint32_t sum = 0;
  for (std::uint32_t v : adjacency_matrix) sum += v;
  // Every link was added at both [h][m] and [m][h], so half the sum is the link count: one bridge
  // reaching two other buckets adds 4 in total, giving 2.
  return sum / 2;
}

std::uint64_t BridgeAnalysis::connected_pairs() const {
  std::uint64_t nonzero = 0;
  for (std::uint32_t v : adjacency_matrix) nonzero += v != 0 ? 1 : 0;
  // The diagonal stays zero because a bridge is never connected to its own bucket. Non-zero
  // entries therefore come in mirrored pairs, and half of them is the number of distinct bucket
  // pairs.
  return nonzero / 2;
}

std::string bridge_analysis_to_string(const BridgeAnalysis& r) {
  return "Bridge Analysis:\n  Bridges: " + std::to_string(r.bridge_indices.size()) +
         " items\n  Buckets: " + std::to_string(r.n_buckets) +
         "\n  Connected pairs: " + std::to_string(r.connected_pairs()) +
         "\n  Total bridge connections: " + std::to_string(r.total_connections()) +
         "\n  Bridge threshold: " + format_fixed(r.bridge_threshold, 2);
}

std::string bridge_analysis_repr(const BridgeAnalysis& r) {
  return "BridgeAnalysis(bridges=" + std::to_string(r.bridge_indices.size()) +
         ", buckets=" + std::to_string(r.n_buckets) +
         ", edges=" + std::to_string(r.total_connections()) + ")";
}

Result<BridgeAnalysis> analyze_bridges(const DensityClassifier& clf, const RowBlock& x,
                                       float bridge_threshold, float connection_threshold) {
  QOV_RETURN_IF_ERROR(check_refinement_input(clf, x.n, x.d));
  BridgeAnalysis out;
  out.bridge_threshold = bridge_threshold;
  // With no rows the result holds only the threshold, with empty vectors and zero buckets.
  if (x.n == 0) return out;
  const std::vector<std::uint64_t>& bucket_ids = clf.bucket_ids;
  const std::vector<float>& centroid_similarities = clf.centroid_similarities;
  // The working set gives ascending distinct bucket ids and one centroid row per bucket in that
  // same order. Bucket index b therefore means the same bucket in the ids, the centroid table and
  // the adjacency matrix.
  const RefinementWorkingSet ws = build_working_set(x, bucket_ids);
  const std::size_t u = ws.size();
  out.bucket_ids = ws.buckets.ids;
  out.n_buckets = u;
  // The U x U cell count is checked for wrap-around before the matrix is allocated.
  QOV_ASSIGN_OR_RETURN(const std::size_t cells,
                       array_elements<std::uint32_t>(u, u, "The bucket adjacency matrix"));
  out.adjacency_matrix.assign(cells, 0);
  // Bridges are listed in ascending item order. An item beyond the end of centroid_similarities is
  // never a bridge.
  for (std::size_t i = 0; i < x.n && i < centroid_similarities.size(); ++i) {
    if (centroid_similarities[i] < bridge_threshold) out.bridge_indices.push_back(i);
  }

  // Every bridge against every centroid: ordered dot products, a block of bridges per task.
  std::vector<std::size_t> all(u);
  for (std::size_t b = 0; b < u; ++b) all[b] = b;
  // The panels cover every centroid, bucket indices 0..u-1 in order. ld is their padded row count,
  // and it serves as the row stride of each task's similarity buffer.
  const ReferencePanels panels({ws.centroids.data.data(), u, x.d}, all);
  const std::size_t ld = panels.padded_rows();
  constexpr std::size_t kPerTask = 16;
  const std::size_t bridges = out.bridge_indices.size();
  out.connections.resize(bridges);
  // There are ceil(bridges / 16) tasks: 35 bridges give 3 tasks of 16, 16 and 3. Each task writes
  // only its own slots of connections, so the tasks share no written state.
  parallel_for((bridges + kPerTask - 1) / kPerTask, 1, [&](std::size_t task) {
    const std::size_t first = task * kPerTask;
    const std::size_t count = std::min(kPerTask, bridges - first);
    // Bridge rows are scattered through x, so each task gathers its rows into one contiguous
    // buffer for the product.
    std::vector<float> rows(count * x.d);
    for (std::size_t j = 0; j < count; ++j) {
      std::copy_n(x.row(out.bridge_indices[first + j]), x.d, rows.data() + j * x.d);
    }
    std::vector<float> sims(count * ld);
    // After this call, sims[j * ld + b] is the dot product of this block's bridge j with centroid
    // b.
    panels.dots({rows.data(), count, x.d}, 0, count, sims.data(), ld);
    for (std::size_t j = 0; j < count; ++j) {
      BridgeConnection& c = out.connections[first + j];
      c.item = out.bridge_indices[first + j];
      c.home = bucket_ids[c.item];
      for (std::size_t b = 0; b < u; ++b) {
        // The home bucket is skipped, and b walks the ids in ascending order. connected therefore
        // comes out ascending and without the home id, which bridges_between relies on.
        if (ws.buckets.ids[b] != c.home && sims[j * ld + b] >= connection_threshold) {
          c.connected.push_back(ws.buckets.ids[b]);
        }
      }
    }
  });

  // Connections an interrupted call skipped hold no home bucket.
  QOV_RETURN_IF_ERROR(check_interrupted());
  // This fill is serial: each (bridge, other bucket) link adds one to both mirrored cells, which
  // keeps the matrix symmetric.
  for (const BridgeConnection& c : out.connections) {
    const std::size_t h = ws.find(c.home);
    for (std::uint64_t id : c.connected) {
      const std::size_t m = ws.find(id);
      out.adjacency_matrix[h * u + m] += 1;
      out.adjacency_matrix[m * u + h] += 1;
    }
  }
  return out;
}

// ---- Bridge persistence ----------------------------------------------------------------------

std::uint64_t BridgePersistence::connectors() const {
  // Counts the items that qualified at one depth at least.
  return static_cast<std::uint64_t>(std::count_if(bridge_persistence.begin(),
                                                  bridge_persistence.end(),
                                                  [](std::uint32_t p) { return p != 0; }));
}

std::uint32_t BridgePersistence::max_persistence() const {
  std::uint32_t m = 0;
  for (std::uint32_t p : bridge_persistence) m = std::max(m, p);
  return m;
}

std::string bridge_persistence_to_string(const BridgePersistence& r) {
  const std::uint64_t connectors = r.connectors();
  std::uint64_t total = 0;
  for (std::uint32_t p : r.bridge_persistence) total += p;
  // The mean is taken over connectors only, so items that never qualified do not pull it down. It
  // is 0 when there are no connectors.
  const float mean =
      connectors == 0 ? 0.0f : static_cast<float>(total) / static_cast<float>(connectors);
  float peak = 0.0f;
  for (float v : r.bridge_ratio) {
    if (!std::isnan(v) && v > peak) peak = v;
  }
  return "Bridge Persistence Analysis (relative threshold):\n  Items: " +
         std::to_string(r.n_items) + "\n  Bits: " + std::to_string(r.num_bits) +
         "\n  Connectors (ever): " + std::to_string(connectors) +
         "\n  Max persistence: " + std::to_string(r.max_persistence()) +
         "\n  Mean persistence: " + format_fixed(mean, 1) +
         "\n  Peak ratio: " + format_fixed(peak, 3) +
         "\n  Persistent pairs: " + std::to_string(r.pairs.size()) +
         "\n  Relative threshold: " + format_fixed(r.relative_threshold, 2) +
         " (other_sim/own_sim)";
}

std::string bridge_persistence_repr(const BridgePersistence& r) {
  return "BridgePersistence(items=" + std::to_string(r.n_items) +
         ", bits=" + std::to_string(r.num_bits) + ", connectors=" + std::to_string(r.connectors()) +
         ", max_persistence=" + std::to_string(r.max_persistence()) +
         ", pairs=" + std::to_string(r.pairs.size()) +
         ", threshold=" + format_fixed(r.relative_threshold, 2) + ")";
}

Result<BridgePersistence> bridge_persistence_analysis(const DensityClassifier& clf,
                                                      const RowBlock& x, float relative_threshold) {
  QOV_RETURN_IF_ERROR(check_refinement_input(clf, x.n, x.d));
  const std::size_t num_bits = clf.num_bits;
  const std::vector<std::uint64_t>& bucket_ids = clf.bucket_ids;
  BridgePersistence out;
  out.num_bits = num_bits;
  out.relative_threshold = relative_threshold;
  if (x.n == 0) return out;
  const std::size_t n = x.n;
  out.n_items = n;
  out.bridge_persistence.assign(n, 0);
  out.max_bridge_depth.assign(n, 0);
  out.min_bridge_depth.assign(n, 0);
  out.bridge_ratio.assign(n, 0.0f);
  // Keyed by a full-resolution bucket pair (smaller id first), each mask has bit K-1 set when the
  // pair is linked at depth K. The map outlives the depth loop and feeds pairs at the end.
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, PairHash> masks;

  std::vector<std::uint64_t> coarse(n);
  // Depth 1 groups by the lowest bit only, and each deeper level adds one bit, up to all num_bits.
  for (std::size_t depth = 1; depth <= num_bits; ++depth) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    const std::uint64_t mask = coarse_mask(depth);
    for (std::size_t i = 0; i < n; ++i) coarse[i] = bucket_ids[i] & mask;
    // Centroids are recomputed from the rows for each depth's coarse grouping.
    const RefinementWorkingSet ws = build_working_set(x, coarse);
    const std::size_t u = ws.size();
    out.buckets_per_depth.push_back(u);
    // With at most one coarse bucket there is no other centroid to compare against, so the depth
    // records zeros. Each per-depth vector still gets exactly one entry per depth.
    if (u <= 1) {
      out.bridges_per_depth.push_back(0);
      out.pairs_per_depth.push_back(0);
      continue;
    }
    std::vector<std::size_t> own(n);
    // own[i] is the index of item i's coarse bucket, taken from the grouping built from these same
    // coarse ids.
    for (std::size_t i = 0; i < n; ++i) own[i] = ws.find(coarse[i]);

    // Per item: the qualifying coarse buckets at this depth. Items write only their own slots;
    // the linked coarse pairs are gathered afterwards in item order.
    std::vector<std::vector<std::uint32_t>> qualifying(n);
    for_each_similarity_block(x, ws.centroids,
                              [&](std::size_t first, std::size_t rows, const float* sims) {
                                parallel_for(rows, 64, [&](std::size_t r) {
                                  const std::size_t i = first + r;
                                  const float* s = sims + r * u;
                                  // self is the item's similarity to its own coarse centroid. The
                                  // negated test also rejects NaN. Without it, a zero or negative
                                  // self would divide by zero or flip the ratios.
                                  const float self = s[own[i]];
                                  if (!(self > 0.0f)) return;
                                  for (std::size_t k = 0; k < u; ++k) {
                                    if (k == own[i]) continue;
                                    // Example: a self of 0.8 and s[k] of 0.6 give 0.75, which
                                    // qualifies at a relative_threshold of 0.7.
                                    const float ratio = s[k] / self;
                                    if (ratio >= relative_threshold) {
                                      qualifying[i].push_back(static_cast<std::uint32_t>(k));
                                      // bridge_ratio is never reset between depths, so it ends as
                                      // the item's highest qualifying ratio over all depths.
                                      if (ratio > out.bridge_ratio[i]) out.bridge_ratio[i] = ratio;
                                    }
                                  }
                                });
                              });

    std::uint64_t connectors = 0;
    std::uint64_t links = 0;
    std::unordered_set<std::uint64_t> linked;  // coarse pairs (own, other) as own * u + other
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kItemsPerCheck == 0) QOV_RETURN_IF_ERROR(check_interrupted());
      if (qualifying[i].empty()) continue;
      // Persistence counts the depths at which the item qualified. Depths ascend, so
      // max_bridge_depth ends as the last such depth. min_bridge_depth stays 0 until set, so it
      // holds the first.
      out.bridge_persistence[i] += 1;
      out.max_bridge_depth[i] = static_cast<std::uint32_t>(depth);
      if (out.min_bridge_depth[i] == 0) out.min_bridge_depth[i] = static_cast<std::uint32_t>(depth);
      ++connectors;
      // links counts every qualifying (item, other bucket) pair, so a coarse pair reached by
      // several items counts several times. linked keeps each such pair only once.
      links += qualifying[i].size();
      // Keys are ordered (own, other), so both (a, b) and (b, a) can appear. Both expand to the
      // same min/max full pairs, and the OR makes the repeat harmless.
      for (std::uint32_t k : qualifying[i]) linked.insert(own[i] * u + k);
    }
    out.bridges_per_depth.push_back(connectors);
    out.pairs_per_depth.push_back(links);

    // Each distinct linked coarse pair is expanded once into its full-resolution bucket pairs.
    const auto distinct_full_ids = [&](std::size_t b) {
      // Collects the full-resolution ids of coarse bucket b's members, sorted and without
      // duplicates.
      std::vector<std::uint64_t> ids;
      const std::size_t* members = ws.buckets.group(b);
      for (std::size_t m = 0; m < ws.buckets.group_size(b); ++m)
        ids.push_back(bucket_ids[members[m]]);
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      return ids;
    };
    std::vector<std::vector<std::uint64_t>> full_ids(u);
    // known caches each coarse bucket's id list, so the list is built at most once per depth.
    std::vector<bool> known(u, false);
    // Depth K sets bit K-1: depth 1 is bit 0, and depth 64 is bit 63, so the shift never passes
    // the word.
    const std::uint64_t bit = std::uint64_t{1} << (depth - 1);
    for (std::uint64_t key : linked) {
      const std::size_t a = key / u;
      const std::size_t b = key % u;
      for (std::size_t side : {a, b}) {
        if (!known[side]) {
          full_ids[side] = distinct_full_ids(side);
          known[side] = true;
        }
      }
      for (std::uint64_t fa : full_ids[a]) {
        // A pair of large coarse buckets expands into as many pairs as their members' products.
        QOV_RETURN_IF_ERROR(check_interrupted());
        // Two different coarse buckets differ in their low bits, so fa never equals fb. The
        // min/max key makes the pair unordered.
        for (std::uint64_t fb : full_ids[b]) masks[{std::min(fa, fb), std::max(fa, fb)}] |= bit;
      }
    }
  }

  out.pairs.reserve(masks.size());
  for (const auto& [key, mask] : masks) {
    PersistentPair p;
    p.bucket_a = key.first;
    p.bucket_b = key.second;
    // Example: a mask of 0b1010 (depths 2 and 4) gives persistence 2. min_depth is 2 (one trailing
    // zero, plus 1) and max_depth is 4 (highest set bit 3, plus 1).
    p.persistence = static_cast<std::uint32_t>(std::popcount(mask));
    p.min_depth = static_cast<std::uint32_t>(std::countr_zero(mask)) + 1;
    p.max_depth = static_cast<std::uint32_t>(63 - std::countl_zero(mask)) + 1;
    out.pairs.push_back(p);
  }
  // Persistence descending; equal persistence in ascending (bucket_a, bucket_b).
  std::sort(out.pairs.begin(), out.pairs.end(),
            [](const PersistentPair& l, const PersistentPair& r) {
              // masks iterates in unspecified order. The keys are unique, so this comparator gives
              // one total order and a reproducible list.
              if (l.persistence != r.persistence) return l.persistence > r.persistence;
              if (l.bucket_a != r.bucket_a) return l.bucket_a < r.bucket_a;
              return l.bucket_b < r.bucket_b;
            });
  return out;
}

// ---- Multi-resolution ------------------------------------------------------------------------

std::string multi_resolution_to_string(const MultiResolutionAnalysis& r) {
  std::uint64_t dense = 0;
  std::uint64_t recovered = 0;
  std::uint64_t never = 0;
  // 0 means the item's own bucket is already dense, 1..num_bits is the depth found, and num_bits +
  // 1 is the never value.
  for (std::uint32_t d : r.recovery_depth) {
    if (d == 0) {
      ++dense;
    } else if (d <= r.num_bits) {
      ++recovered;
    } else {
      ++never;
    }
  }
  return "Multi-Resolution Analysis:\n  Items: " + std::to_string(r.n_items) +
         "\n  Bits: " + std::to_string(r.num_bits) +
         "\n  Dense threshold: " + std::to_string(r.dense_threshold) +
         "\n  Already dense: " + std::to_string(dense) +
         "\n  Recovered: " + std::to_string(recovered) +
         "\n  Never recovered: " + std::to_string(never);
}

std::string multi_resolution_repr(const MultiResolutionAnalysis& r) {
  std::uint64_t recovered = 0;
  // This count takes every depth up to num_bits, including 0, so already-dense items are in the
  // recovered figure.
  for (std::uint32_t d : r.recovery_depth) recovered += d <= r.num_bits ? 1 : 0;
  return "MultiResolutionAnalysis(items=" + std::to_string(r.n_items) +
         ", bits=" + std::to_string(r.num_bits) + ", recovered=" + std::to_string(recovered) + "/" +
         std::to_string(r.n_items) + ")";
}

Result<MultiResolutionAnalysis> multi_resolution_analysis(const DensityClassifier& clf,
                                                          std::uint32_t dense_threshold) {
  // Only the fitted ids and bucket sizes are read; no rows are needed.
  QOV_RETURN_IF_ERROR(clf.check_fitted());
  const std::size_t num_bits = clf.num_bits;
  const std::vector<std::uint64_t>& bucket_ids = clf.bucket_ids;
  const std::vector<std::uint32_t>& bucket_sizes = clf.bucket_sizes;
  MultiResolutionAnalysis out;
  out.num_bits = num_bits;
  out.dense_threshold = dense_threshold;
  const std::size_t n = bucket_ids.size();
  if (n == 0) return out;
  out.n_items = n;
  const auto expected = [&](std::size_t depth) {
    // expected(K) is the bucket size if the n items spread evenly over 2^K coarse buckets: n =
    // 1000 and K = 3 give 125. The fallback of 1 keeps the divisor non-zero should the quotient
    // reach 0.
    const float e = static_cast<float>(n) / std::ldexp(1.0f, static_cast<int>(depth));
    return e > 0.0f ? e : 1.0f;
  };
  // Every item starts at never and keeps it unless some check below marks it dense.
  const auto never = static_cast<std::uint32_t>(num_bits + 1);
  out.recovery_depth.assign(n, never);
  out.recovery_ratio.assign(n, 0.0f);
  const float full = expected(num_bits);
  for (std::size_t i = 0; i < n && i < bucket_sizes.size(); ++i) {
    // bucket_sizes is read per item. Example: n = 1024 and num_bits = 8 give full = 4, so a size
    // of 12 yields a ratio of 3.
    if (bucket_sizes[i] >= dense_threshold) {
      out.recovery_depth[i] = 0;
      out.recovery_ratio[i] = static_cast<float>(bucket_sizes[i]) / full;
    }
  }
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  for (std::size_t depth = 1; depth <= num_bits; ++depth) {
    QOV_RETURN_IF_ERROR(check_interrupted());
    const std::uint64_t mask = coarse_mask(depth);
    counts.clear();
    // Each id adds one to the count of its coarse id, so the map's size is the number of coarse
    // buckets at this depth.
    for (std::uint64_t id : bucket_ids) ++counts[id & mask];
    std::uint32_t total = 0;
    for (const auto& kv : counts) total += kv.second;
    out.buckets_per_depth.push_back(counts.size());
    out.mean_size_per_depth.push_back(
        counts.empty() ? 0.0f : static_cast<float>(total) / static_cast<float>(counts.size()));
    const float e = expected(depth);
    for (std::size_t i = 0; i < n; ++i) {
      // An item that already has a depth keeps it, so the first depth in this loop at which its
      // coarse bucket is dense is the one recorded.
      if (out.recovery_depth[i] <= num_bits) continue;
      // operator[] only finds existing keys here, because every bucket_ids[i] & mask was inserted
      // just above.
      const std::uint32_t count = counts[bucket_ids[i] & mask];
      if (count >= dense_threshold) {
        out.recovery_depth[i] = static_cast<std::uint32_t>(depth);
        // The ratio is taken against the expected size at this depth: a coarse count of 300 at
        // depth 2 with n = 1000 (expected 250) gives 1.2.
        out.recovery_ratio[i] = static_cast<float>(count) / e;
      }
    }
  }
  return out;
}

}  // namespace qov
