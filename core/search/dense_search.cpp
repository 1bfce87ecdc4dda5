/*
 * Validates a caller-held flattened tree, then answers a batch of queries against it.
 * dense_search_batch checks the query shape and the whole tree before any search, then hands each
 * query to search_one through run_query_blocks. search_one brings the query to unit length and
 * lets the probe walk pick up to nprobe leaves from node 0, using FlatRouting's projections and
 * child slots. It then scores every item in those leaves and keeps the k best in the worker's
 * TopK. Validation has to come first, because FlatRouting and search_one index every array without
 * bounds checks.
 */
#include "core/search/dense_search.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/kernels/normalise.hpp"
#include "core/kernels/ordered_dot.hpp"
#include "core/search/query_batch.hpp"
#include "core/search/routing.hpp"

namespace qov {
namespace {

Error flat_error(const std::string& what) {
  return invalid_value("invalid flattened tree: " + what);
}

// An offset array of N + 1 entries into data of `data_size` elements.
Status check_offsets(const Span<std::int64_t>& off, const char* name, std::size_t nodes,
                     std::size_t data_size) {
  // Node v's range is [off[v], off[v+1]), so N nodes need N + 1 entries; for example, 3 nodes need
  // 4.
  if (off.size != nodes + 1) {
    return flat_error(std::string(name) + " has " + std::to_string(off.size) +
                      " entries, expected " + std::to_string(nodes + 1));
  }
  if (off[0] < 0) return flat_error(std::string(name) + "[0] is negative");
  // Because off[0] is non-negative, neighbouring entries never decrease and the last end is within
  // data_size, every node's range lies inside the data.
  for (std::size_t v = 0; v < nodes; ++v) {
    if (off[v + 1] < off[v]) {
      return flat_error(std::string(name) + " decreases at node " + std::to_string(v));
    }
  }
  // off[nodes] is at least off[0], which is at least 0, so this unsigned cast cannot wrap.
  if (static_cast<std::uint64_t>(off[nodes]) > data_size) {
    return flat_error(std::string(name) + " ends at " + std::to_string(off[nodes]) +
                      " beyond its " + std::to_string(data_size) + " values");
  }
  return Status::ok();
}

// The cast keeps the value only because check_offsets has already ruled out negative entries.
std::size_t at(const Span<std::int64_t>& off, std::size_t v) {
  return static_cast<std::size_t>(off[v]);
}

// The flattened tree as the probe walk reads it. Projections are plain sequential float32 sums.
struct FlatRouting {
  const FlatTree& t;
  std::size_t dim;

  bool is_leaf(std::size_t v) const { return t.is_leaf[v] == 1; }
  // Each of the node's bits projections is the dot product with one hyperplane row, summed in
  // index order. -0.0f adds to any float without changing it, so after the first step d is exactly
  // row[0] * q[0], including the sign of a zero.
  bool project(std::size_t v, const float* q, std::vector<float>& proj) const {
    const auto bits = static_cast<std::size_t>(t.num_bits[v]);
    const float* planes = t.hp_data.data + at(t.hp_off, v);
    proj.resize(bits);
    for (std::size_t j = 0; j < bits; ++j) {
      const float* row = planes + j * dim;
      float d = -0.0f;
      for (std::size_t i = 0; i < dim; ++i) d = d + row[i] * q[i];
      proj[j] = d;
    }
    return true;
  }
  template <class F>
  void for_each_child(std::size_t v, F&& f) const {
    // Passes each slot of v, in slot order, as its bucket id and child node.
    for (std::size_t c = at(t.child_off, v); c < at(t.child_off, v + 1); ++c) {
      f(static_cast<std::uint64_t>(t.child_bids[c]), static_cast<std::size_t>(t.child_ids[c]));
    }
  }
};

void search_one(const FlatTree& t, const float* emb, std::size_t dim, const float* x, std::size_t k,
                std::size_t nprobe, QueryScratch& w, std::int64_t* ids, float* scores) {
  const float* q = w.unit_query(x, dim);
  FixedProbeBudget budget{nprobe};
  // The leaves the walk picks are read back from w.walk.probes, in the order the walk gives them.
  w.walk.collect(FlatRouting{t, dim}, 0, q, budget);

  // One pass per candidate row yields its dot product with q and its squared norm; rows are
  // taken a chunk at a time so their sums proceed side by side, each in its own fixed order.
  constexpr std::size_t kChunk = 64;
  const float* rows[kChunk];
  float dq[kChunk];
  float rr[kChunk];
  // Resetting per query restarts the offer numbering, so ties break by scoring order: probe order
  // first, then position within the leaf.
  w.best.reset(k);
  for (const std::size_t v : w.walk.probes) {
    const std::size_t end = at(t.leaf_off, v + 1);
    for (std::size_t m = at(t.leaf_off, v); m < end; m += kChunk) {
      // A leaf of 150 items is scored in chunks of 64, 64 and 22.
      const std::size_t n = std::min(kChunk, end - m);
      for (std::size_t j = 0; j < n; ++j) {
        rows[j] = emb + static_cast<std::size_t>(t.leaf_items[m + j]) * dim;
      }
      dots_and_squared_norms(rows, n, q, dim, dq, rr);
      for (std::size_t j = 0; j < n; ++j) {
        // The score takes the row's squared norm as well as its dot product, so corpus rows need
        // not be unit length.
        w.best.offer(cosine_from_dot(dq[j], rr[j]), t.leaf_items[m + j]);
      }
    }
  }
  // When the probed leaves hold fewer than k items, the remaining places get id -1 and score -inf.
  w.best.finish(ids, scores);
}

}  // namespace

Status validate_flat_tree(const FlatTree& t, std::size_t n, std::size_t dim) {
  const std::size_t nodes = t.is_leaf.size;
  // The node count comes from is_leaf, and every other per-node array is checked against it.
  if (nodes == 0) return flat_error("the tree has no nodes (node 0 is the root)");
  if (t.num_bits.size != nodes) {
    return flat_error("num_bits has " + std::to_string(t.num_bits.size) + " entries for " +
                      std::to_string(nodes) + " nodes");
  }
  if (t.child_ids.size != t.child_bids.size) {
    return flat_error("child_ids has " + std::to_string(t.child_ids.size) +
                      " entries but child_bids has " + std::to_string(t.child_bids.size));
  }
  QOV_RETURN_IF_ERROR(check_offsets(t.hp_off, "hp_off", nodes, t.hp_data.size));
  QOV_RETURN_IF_ERROR(check_offsets(t.child_off, "child_off", nodes, t.child_ids.size));
  QOV_RETURN_IF_ERROR(check_offsets(t.leaf_off, "leaf_off", nodes, t.leaf_items.size));

  auto node_error = [](std::size_t v, const std::string& what) {
    return flat_error("node " + std::to_string(v) + " " + what);
  };
  // Only nodes reachable from node 0 get the per-node checks below.
  return visit_reachable(
      nodes, 0, "invalid flattened tree", [&](std::size_t v, auto& reach) -> Status {
        // A leaf's num_bits and hyperplane range go unchecked; only its items are checked.
        if (t.is_leaf[v] == 1) {
          for (std::size_t m = at(t.leaf_off, v); m < at(t.leaf_off, v + 1); ++m) {
            const std::int64_t item = t.leaf_items[m];
            if (item < 0 || static_cast<std::uint64_t>(item) >= n) {
              return node_error(v, "holds item " + std::to_string(item) + ", not a row of the " +
                                       std::to_string(n) + " corpus rows");
            }
          }
          return Status::ok();
        }
        const std::int32_t bits = t.num_bits[v];
        if (bits < 0 || bits > 64) {
          return node_error(v, "has num_bits " + std::to_string(bits) + " (0 to 64 allowed)");
        }
        const std::size_t needed = static_cast<std::size_t>(bits) * dim;
        // For example, 8 bits at dim 128 need 1024 values; a longer range is allowed.
        const std::size_t have = at(t.hp_off, v + 1) - at(t.hp_off, v);
        if (have < needed) {
          return node_error(v, "has " + std::to_string(have) + " hyperplane values but needs " +
                                   std::to_string(needed));
        }
        for (std::size_t c = at(t.child_off, v); c < at(t.child_off, v + 1); ++c) {
          const std::int64_t child = t.child_ids[c];
          if (child < 0 || static_cast<std::uint64_t>(child) >= nodes) {
            return node_error(v, "has child " + std::to_string(child) + " outside the " +
                                     std::to_string(nodes) + " nodes");
          }
          QOV_RETURN_IF_ERROR(reach(static_cast<std::size_t>(child)));
        }
        return Status::ok();
      });
}

Result<DenseSearchResult> dense_search_batch(const FlatTree& tree, const float* embeddings,
                                             std::size_t n, std::size_t dim, const float* queries,
                                             std::size_t nq, std::size_t query_dim, std::size_t k,
                                             std::size_t nprobe) {
  QOV_RETURN_IF_ERROR(check_query_batch(nq, query_dim, dim, k));
  // Both checks run before out.shape allocates nq x k places.
  QOV_RETURN_IF_ERROR(validate_flat_tree(tree, n, dim));
  DenseSearchResult out;
  out.shape(nq, k);
  QOV_RETURN_IF_ERROR(run_query_blocks(
      queries, dim, out,
      [&](std::size_t, const float* x, QueryScratch& w, std::int64_t* ids, float* scores) {
        // The query index goes unused, and this search cannot fail.
        search_one(tree, embeddings, dim, x, k, nprobe, w, ids, scores);
        return Status::ok();
      }));
  return out;
}

}  // namespace qov
