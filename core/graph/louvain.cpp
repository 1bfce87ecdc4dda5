#include "core/graph/louvain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "core/base/checked_size.hpp"
#include "core/base/matrix.hpp"
#include "core/kernels/parallel.hpp"
#include "core/kernels/reference_panels.hpp"

namespace qov {
namespace {

// The graph compares rows block against block; a block holds this many rows (a whole number of
// reference panels, small enough for a block pair and its similarity tile to stay in cache).
constexpr std::size_t kBlockRows = 256;

struct Candidate {
  float weight;
  std::uint32_t index;
};

// The ranking of a row's candidates: higher similarity first, then lower row index; a NaN
// similarity ranks after every number. This is a strict total order, so the best k of any set of
// candidates are one definite set in one definite order whatever the order in which they were
// offered, and without NaN they are exactly the first k of a stable descending sort.
inline bool ranks_before(float wa, std::uint32_t ja, float wb, std::uint32_t jb) {
  if (wa > wb) return true;
  if (wa < wb) return false;
  const bool a_nan = std::isnan(wa);
  const bool b_nan = std::isnan(wb);
  if (a_nan != b_nan) return b_nan;
  return ja < jb;
}

inline bool ranks_before(const Candidate& a, const Candidate& b) {
  return ranks_before(a.weight, a.index, b.weight, b.index);
}

// Collects the best k candidates of every row from offers arriving in any order. A row buffers
// up to `capacity` candidates; when the buffer fills, only its best k are kept and the worst of
// those becomes the row's threshold, which turns later, lower-ranked offers away at once.
// Different rows may be fed concurrently; one row must be fed by one thread at a time.
class RowSelector {
 public:
  RowSelector(std::size_t rows, std::size_t k, std::size_t offers_per_row)
      : k_(k),
        capacity_(std::min(offers_per_row, 2 * k + 16)),
        buffer_(rows * capacity_),
        size_(rows, 0),
        cut_(rows, -std::numeric_limits<float>::infinity()),
        bounded_(rows, 0),
        threshold_(rows) {}

  void offer(std::size_t row, float weight, std::uint32_t index) {
    // Quick refusal: strictly below the threshold's similarity (never true for NaN, for a tie or
    // for a row without a threshold yet, whose cut is -inf); the full ranking decides the rest.
    if (weight < cut_[row]) return;
    if (bounded_[row] != 0 &&
        !ranks_before(weight, index, threshold_[row].weight, threshold_[row].index)) {
      return;
    }
    Candidate* buf = buffer_.data() + row * capacity_;
    std::size_t& size = size_[row];
    buf[size++] = {weight, index};
    if (size == capacity_ && size > k_) {
      std::nth_element(buf, buf + (k_ - 1), buf + size,
                       [](const Candidate& a, const Candidate& b) { return ranks_before(a, b); });
      size = k_;
      threshold_[row] = buf[k_ - 1];
      bounded_[row] = 1;
      cut_[row] = buf[k_ - 1].weight;
    }
  }

  // Offers strictly below cuts()[row] are refused without looking further.
  const float* cuts() const { return cut_.data(); }

  // The row's best candidates (at most k), best first.
  void take(std::size_t row, AdjacencyList& out) {
    Candidate* buf = buffer_.data() + row * capacity_;
    const std::size_t size = size_[row];
    const std::size_t keep = std::min(k_, size);
    const auto rank = [](const Candidate& a, const Candidate& b) { return ranks_before(a, b); };
    if (keep == 0) return;
    if (size > keep) std::nth_element(buf, buf + (keep - 1), buf + size, rank);
    std::sort(buf, buf + keep, rank);
    out.resize(keep);
    for (std::size_t e = 0; e < keep; ++e) out[e] = {buf[e].index, buf[e].weight};
  }

 private:
  std::size_t k_;
  std::size_t capacity_;
  std::vector<Candidate> buffer_;
  std::vector<std::size_t> size_;
  std::vector<float> cut_;
  std::vector<unsigned char> bounded_;
  std::vector<Candidate> threshold_;
};

// Similarities between the rows of block a and the rows of block b, each offered to both rows
// concerned (to the row of block a only when a == b: the tile then holds both orders of every
// pair). A dot product does not depend on which of its two rows is the query, since the products
// commute and the sum runs over the same index order, so every pair is computed once.
void compare_blocks(const RowBlock& x, const std::vector<ReferencePanels>& panels, std::size_t a,
                    std::size_t b, RowSelector& selector) {
  const std::size_t a0 = a * kBlockRows;
  const std::size_t a_rows = panels[a].rows();
  const std::size_t b0 = b * kBlockRows;
  const std::size_t b_rows = panels[b].rows();
  const std::size_t ld = panels[b].padded_rows();
  std::unique_ptr<float[]> tile(new float[a_rows * ld]);
  if (x.d > 0) {
    panels[b].dots(x, a0, a_rows, tile.get(), ld);
  } else {
    std::fill(tile.get(), tile.get() + a_rows * ld, 0.0f);  // every similarity is the empty sum
  }
  // Most similarities fall below the cuts of both rows concerned once the rows have thresholds,
  // so each run of a row is screened against the cuts first (a vectorisable test) and only runs
  // with a possible hit are offered one by one. A cut read before an offer raised it only lets
  // more through to offer(), which decides on the current threshold.
  constexpr std::size_t kRun = 32;
  const float* cut = selector.cuts();
  for (std::size_t r = 0; r < a_rows; ++r) {
    const float* sims = tile.get() + r * ld;
    const std::size_t i = a0 + r;
    const auto query = static_cast<std::uint32_t>(i);
    for (std::size_t c0 = 0; c0 < b_rows; c0 += kRun) {
      const std::size_t c1 = std::min(b_rows, c0 + kRun);
      const float row_cut = cut[i];
      unsigned hit = 0;
      if (a == b) {
        for (std::size_t c = c0; c < c1; ++c) hit |= static_cast<unsigned>(!(sims[c] < row_cut));
        if (hit == 0) continue;
        for (std::size_t c = c0; c < c1; ++c) {
          if (c != r) selector.offer(i, sims[c], static_cast<std::uint32_t>(b0 + c));
        }
        continue;
      }
      for (std::size_t c = c0; c < c1; ++c) {
        hit |= static_cast<unsigned>(!(sims[c] < row_cut)) |
               static_cast<unsigned>(!(sims[c] < cut[b0 + c]));
      }
      if (hit == 0) continue;
      for (std::size_t c = c0; c < c1; ++c) {
        selector.offer(i, sims[c], static_cast<std::uint32_t>(b0 + c));
        selector.offer(b0 + c, sims[c], query);
      }
    }
  }
}

// Offers every pair of distinct rows to the selector. Diagonal tiles come first, then the block
// pairs in rounds of a round-robin schedule: a round never holds two pairs that share a block, so
// its tiles run on the worker pool without two workers ever feeding the same row.
void offer_all_pairs(const RowBlock& x, RowSelector& selector) {
  const std::size_t blocks = (x.n + kBlockRows - 1) / kBlockRows;
  std::vector<ReferencePanels> panels;
  panels.reserve(blocks);
  std::vector<std::size_t> rows;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    rows.resize(std::min(kBlockRows, x.n - blk * kBlockRows));
    std::iota(rows.begin(), rows.end(), blk * kBlockRows);
    panels.emplace_back(x, rows);
  }
  parallel_for(blocks, 1, [&](std::size_t blk) { compare_blocks(x, panels, blk, blk, selector); });
  // Circle method: block `last` stays put while the others rotate; an odd count gets a dummy
  // block that sits its rounds out.
  const std::size_t players = blocks + (blocks % 2);
  if (players < 2) return;
  const std::size_t last = players - 1;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t round = 0; round < last; ++round) {
    if (interrupted()) return;  // build_knn_graph reports it before reading the selector
    pairs.clear();
    if (last < blocks) pairs.emplace_back(round, last);
    for (std::size_t s = 1; s < players / 2; ++s) {
      const std::size_t p = (round + s) % last;
      const std::size_t q = (round + last - s) % last;
      if (p < blocks && q < blocks) pairs.emplace_back(std::min(p, q), std::max(p, q));
    }
    parallel_for(pairs.size(), 1, [&](std::size_t t) {
      compare_blocks(x, panels, pairs[t].first, pairs[t].second, selector);
    });
  }
}

// Local moving asks whether to stop once per this many nodes.
constexpr std::size_t kNodesPerCheck = 4096;

Error too_many_nodes(std::uint64_t n) {
  return invalid_value("Graph has " + std::to_string(n) + " nodes; at most " +
                       std::to_string(kMaxGraphNodes) + " are supported");
}

}  // namespace

Result<std::vector<AdjacencyList>> build_knn_graph(const float* data, std::size_t len,
                                                   std::size_t n, std::size_t d, std::size_t k) {
  if ((d != 0 && n > std::numeric_limits<std::size_t>::max() / d) || len != n * d) {
    return invalid_value("Row data holds " + std::to_string(len) + " values, expected " +
                         std::to_string(n) + " rows of " + std::to_string(d));
  }
  if (n > kMaxGraphNodes) return too_many_nodes(n);
  std::vector<AdjacencyList> lists(n);
  const std::size_t k_eff = n <= 1 ? 0 : std::min(n - 1, k);
  if (k_eff == 0) return lists;
  // The chosen neighbours of every row are kept together: n x k_eff indices.
  QOV_ASSIGN_OR_RETURN(const std::size_t chosen_count,
                       array_elements<std::uint32_t>(n, k_eff, "The k-nearest-neighbour graph"));

  const RowBlock x{data, n, d};
  RowSelector selector(n, k_eff, n - 1);
  offer_all_pairs(x, selector);
  parallel_for(n, 256, [&](std::size_t i) { selector.take(i, lists[i]); });
  // An interrupted build may hold fewer than k_eff neighbours in a list.
  QOV_RETURN_IF_ERROR(check_interrupted());

  // Symmetrise. Every edge chosen by one side only is mirrored onto the other side's list with
  // the chooser's weight, choosers in increasing order. Going through the lists node by node,
  // a list only ever receives mirrored entries from choosers of lower index, and such an entry's
  // own mirror is already present, so testing membership against the chosen neighbours alone is
  // the same as testing against the whole list as it stands.
  std::vector<std::uint32_t> chosen(chosen_count);
  parallel_for(n, 256, [&](std::size_t i) {
    std::uint32_t* ids = chosen.data() + i * k_eff;
    for (std::size_t e = 0; e < k_eff; ++e) ids[e] = lists[i][e].index;
    std::sort(ids, ids + k_eff);
  });
  for (std::size_t j = 0; j < n; ++j) {
    const auto self = static_cast<std::uint32_t>(j);
    for (std::size_t e = 0; e < k_eff; ++e) {
      const Neighbor nb = lists[j][e];
      const std::uint32_t* ids = chosen.data() + std::size_t{nb.index} * k_eff;
      if (!std::binary_search(ids, ids + k_eff, self)) lists[nb.index].push_back({self, nb.weight});
    }
  }
  return lists;
}

Result<std::vector<AdjacencyList>> adjacency_from_edges(std::uint64_t n,
                                                        const std::vector<Edge>& edges) {
  for (const Edge& e : edges) {
    if (e.src >= n || e.dst >= n) {
      return invalid_value("Edge (" + std::to_string(e.src) + ", " + std::to_string(e.dst) +
                           ") out of bounds for n=" + std::to_string(n));
    }
  }
  if (n > kMaxGraphNodes) return too_many_nodes(n);
  std::vector<std::size_t> entries(n, 0);
  for (const Edge& e : edges) {
    ++entries[e.src];
    ++entries[e.dst];
  }
  std::vector<AdjacencyList> lists(n);
  for (std::size_t i = 0; i < n; ++i) lists[i].reserve(entries[i]);
  for (const Edge& e : edges) {
    lists[e.src].push_back({e.dst, e.weight});
    lists[e.dst].push_back({e.src, e.weight});
  }
  return lists;
}

Result<CommunityAssignment> louvain_communities(std::uint64_t n,
                                                const std::vector<AdjacencyList>& adjacency,
                                                float resolution) {
  if (n > kMaxGraphNodes) return too_many_nodes(n);
  if (!adjacency.empty() && adjacency.size() != n) {
    return invalid_value("Expected " + std::to_string(n) + " adjacency lists, got " +
                         std::to_string(adjacency.size()));
  }
  for (std::size_t i = 0; i < adjacency.size(); ++i) {
    for (const Neighbor& nb : adjacency[i]) {
      if (nb.index >= n) {
        return invalid_value("Neighbor " + std::to_string(nb.index) + " of node " +
                             std::to_string(i) + " out of bounds for n=" + std::to_string(n));
      }
    }
  }
  CommunityAssignment result;
  if (n == 0) return result;
  const std::size_t nodes = static_cast<std::size_t>(n);
  std::vector<std::uint32_t>& community = result.community;
  community.resize(nodes);
  std::iota(community.begin(), community.end(), std::uint32_t{0});

  std::vector<double> degree(adjacency.size());
  double degree_sum = 0.0;
  for (std::size_t i = 0; i < adjacency.size(); ++i) {
    double k_i = -0.0;
    for (const Neighbor& nb : adjacency[i]) k_i += static_cast<double>(nb.weight);
    degree[i] = k_i;
    degree_sum += k_i;
  }
  const double m = degree_sum / 2.0;
  if (adjacency.empty() || m < kMinTotalWeight) {
    community.assign(nodes, 0);
    result.count = 1;
    return result;
  }

  std::vector<double> total = degree;
  const double inv_m = 1.0 / m;
  const double inv_2m2 = 1.0 / ((m + m) * m);
  const double gamma = static_cast<double>(resolution);
  // Candidate communities of the visited node, in order of first appearance in its list, and
  // each community's position in that list (kAbsent elsewhere). Both are reset after every node.
  constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::pair<std::uint32_t, double>> candidates;
  std::vector<std::uint32_t> slot(nodes, kAbsent);

  for (std::size_t pass = 0; pass < kMaxLouvainPasses; ++pass) {
    std::size_t moves = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
      if (i % kNodesPerCheck == 0) QOV_RETURN_IF_ERROR(check_interrupted());
      const double k_i = degree[i];
      if (k_i == 0.0) continue;
      const std::uint32_t c = community[i];
      double w_own = 0.0;
      candidates.clear();
      for (const Neighbor& nb : adjacency[i]) {
        const std::uint32_t cj = community[nb.index];
        const double w = static_cast<double>(nb.weight);
        if (cj == c) {
          w_own += w;
        } else if (slot[cj] == kAbsent) {
          slot[cj] = static_cast<std::uint32_t>(candidates.size());
          candidates.emplace_back(cj, w);
        } else {
          candidates[slot[cj]].second += w;
        }
      }
      for (const auto& cand : candidates) slot[cand.first] = kAbsent;
      std::sort(candidates.begin(), candidates.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });

      const double k_gamma = k_i * gamma;
      const double own = w_own * inv_m - k_gamma * (total[c] - k_i) * inv_2m2;
      double best_gain = 0.0;
      std::uint32_t best = c;
      for (const auto& [cand, w_cand] : candidates) {
        const double gain = w_cand * inv_m - total[cand] * k_gamma * inv_2m2 - own;
        if (gain > best_gain) {
          best_gain = gain;
          best = cand;
        }
      }
      if (best != c) {
        total[c] -= k_i;
        total[best] += k_i;
        community[i] = best;
        ++moves;
      }
    }
    if (moves == 0) break;
  }

  // Renumber by size, largest first; equal sizes keep ascending working id.
  std::vector<std::size_t> members(nodes, 0);
  for (const std::uint32_t c : community) ++members[c];
  std::vector<std::uint32_t> order;
  for (std::size_t id = 0; id < nodes; ++id) {
    if (members[id] > 0) order.push_back(static_cast<std::uint32_t>(id));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return members[a] > members[b]; });
  std::vector<std::uint32_t> renamed(nodes, 0);
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    renamed[order[pos]] = static_cast<std::uint32_t>(pos);
  }
  for (std::uint32_t& c : community) c = renamed[c];
  result.count = order.size();
  return result;
}

Result<CommunityAssignment> communities_from_edges(std::uint64_t n, const std::vector<Edge>& edges,
                                                   float resolution) {
  QOV_ASSIGN_OR_RETURN(const std::vector<AdjacencyList> graph, adjacency_from_edges(n, edges));
  return louvain_communities(n, graph, resolution);
}

Result<CommunityAssignment> communities_from_rows(const float* data, std::size_t len, std::size_t n,
                                                  std::size_t d, std::size_t k, float resolution) {
  QOV_ASSIGN_OR_RETURN(const std::vector<AdjacencyList> graph, build_knn_graph(data, len, n, d, k));
  return louvain_communities(n, graph, resolution);
}

}  // namespace qov
