// Top-k search over an LSH tree flattened into compressed-sparse-row arrays and a dense corpus
// matrix, both held by the caller and read in place. Node 0 is the root; leafness comes from
// is_leaf; every sum runs sequentially in float32, and corpus rows are normalised on the fly when
// they are scored, so unnormalised corpora give cosine scores too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/base/error.hpp"
#include "core/search/search_result.hpp"

namespace qov {

template <class T>
struct Span {
  const T* data = nullptr;
  std::size_t size = 0;
  const T& operator[](std::size_t i) const { return data[i]; }
};

// The flattened tree over N nodes (see dense_search_batch for the meaning of each array).
struct FlatTree {
  Span<std::uint8_t> is_leaf;     // N; 1 marks a leaf
  Span<std::int32_t> num_bits;    // N
  Span<std::int64_t> hp_off;      // N + 1, into hp_data
  Span<float> hp_data;            // row j of node v at hp_off[v] + j * dim
  Span<std::int64_t> child_off;   // N + 1, into child_ids / child_bids
  Span<std::int64_t> child_ids;   // child node of each slot
  Span<std::int64_t> child_bids;  // bucket id (64 bits) of each slot
  Span<std::int64_t> leaf_off;    // N + 1, into leaf_items
  Span<std::int64_t> leaf_items;  // row numbers of the corpus
};

using DenseSearchResult = TopKResult;

// Checks everything the search reads: array lengths, offsets that start at 0 or later, never
// decrease and stay inside their data; and, for every node reachable from the root, num_bits in
// 0..64 with num_bits x dim hyperplane values, child ids inside the tree, no node reached twice
// (so no cycle) and item ids that are rows of the corpus.
Status validate_flat_tree(const FlatTree& tree, std::size_t n, std::size_t dim);

// Best-first search of every query (nq rows of query_dim values) through the flattened tree,
// collecting up to `nprobe` leaves and keeping the k best cosine scores, padded with (-1, -inf).
// `embeddings` holds n rows of dim values. Invalid arguments are invalid-value errors.
Result<DenseSearchResult> dense_search_batch(const FlatTree& tree, const float* embeddings,
                                             std::size_t n, std::size_t dim, const float* queries,
                                             std::size_t nq, std::size_t query_dim, std::size_t k,
                                             std::size_t nprobe);

}  // namespace qov
