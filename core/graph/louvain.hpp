// Community detection over a set of vectors: a symmetric k-nearest-neighbour graph weighted by
// dot-product similarity, and the local-moving phase of the Louvain method on a weighted graph.
// Both are deterministic: the graph does not depend on the number of workers that build it, and
// the community sweep runs sequentially in node order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/error.hpp"

namespace qov {

inline constexpr std::size_t kDefaultKnnNeighbors = 15;
inline constexpr float kDefaultResolution = 1.0f;
inline constexpr std::size_t kMaxLouvainPasses = 20;
// A graph whose total edge weight m is below this has no communities to find.
inline constexpr double kMinTotalWeight = 1e-12;
// Node indices and community ids are 32-bit, so a graph has at most 2^32 nodes.
inline constexpr std::uint64_t kMaxGraphNodes = std::uint64_t{1} << 32;

// One adjacency entry: a neighbour and the weight of the edge to it.
struct Neighbor {
  std::uint32_t index = 0;
  float weight = 0.0f;
};

using AdjacencyList = std::vector<Neighbor>;

struct Edge {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  float weight = 0.0f;
};

struct CommunityAssignment {
  std::vector<std::uint32_t> community;  // one id per node; id 0 is the largest community
  std::size_t count = 0;                 // number of communities
};

// The symmetric k-nearest-neighbour graph of n rows of d float32 values (row-major, `len` values
// in all, which must equal n * d). Row i first lists its min(n - 1, k) most similar other rows
// (float32 dot products summed in index order; higher similarity first, equal similarities in
// increasing row order, NaN after every number); then every edge chosen by one side only is
// mirrored onto the other side's list with the chooser's weight, in increasing chooser order.
Result<std::vector<AdjacencyList>> build_knn_graph(const float* data, std::size_t len,
                                                   std::size_t n, std::size_t d, std::size_t k);

// Adjacency lists of n nodes from an explicit edge list. Every edge is checked in list order
// before anything is built; an edge (s, t, w) then adds (t, w) to list s and (s, w) to list t, so
// duplicates stay and a self loop adds two entries to its node's list.
Result<std::vector<AdjacencyList>> adjacency_from_edges(std::uint64_t n,
                                                        const std::vector<Edge>& edges);

// Louvain local moving on n nodes: every node starts in its own community and moves to the
// neighbouring community with the largest strictly positive modularity gain, node by node in
// index order, until a pass moves nothing or kMaxLouvainPasses passes have run. Communities are
// then renumbered by size, largest first; equal sizes keep the order of their working ids (the
// index of the node each community started from).
// An empty `adjacency` stands for a graph without lists: every node lands in community 0.
Result<CommunityAssignment> louvain_communities(std::uint64_t n,
                                                const std::vector<AdjacencyList>& adjacency,
                                                float resolution);

// The communities of an explicit edge list: adjacency_from_edges, then louvain_communities on it.
Result<CommunityAssignment> communities_from_edges(std::uint64_t n, const std::vector<Edge>& edges,
                                                   float resolution);

// The communities of n rows of d values: build_knn_graph with k neighbours, then
// louvain_communities on it.
Result<CommunityAssignment> communities_from_rows(const float* data, std::size_t len, std::size_t n,
                                                  std::size_t d, std::size_t k, float resolution);

}  // namespace qov
