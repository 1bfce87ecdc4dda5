// The k best results of a query and the batch of queries around them, shared by the two tree
// searchers: the result shape, the total order of candidates, the top-k selection, each worker's
// working memory and the parallel run over fixed blocks of queries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/kernels/normalise.hpp"
#include "core/kernels/parallel.hpp"
#include "core/search/routing.hpp"
#include "core/search/search_result.hpp"

namespace qov {

// Queries handed to one pool task at a time; the task reuses its working memory across them.
inline constexpr std::size_t kQueryBlock = 8;

// Checks the result shape of a top-k search before anything is allocated: k >= 1, and nq rows of
// k places must fit in memory at all (larger requests would wrap the size computations).
inline Status check_top_k_shape(std::size_t nq, std::size_t k) {
  if (k == 0) return invalid_value("k must be at least 1");
  constexpr std::size_t kMaxPlaces = std::numeric_limits<std::ptrdiff_t>::max() / 16;
  if (nq > 0 && k > kMaxPlaces / nq) {
    return invalid_value("k=" + std::to_string(k) + " is too large for " + std::to_string(nq) +
                         " queries");
  }
  return Status::ok();
}

// A scored item. `order` is its position in scoring order.
struct Candidate {
  float score;
  std::int64_t id;
  std::size_t order;
};

// Highest score first; NaN scores after every number; equal scores (and NaNs among themselves) in
// scoring order. A total order, so the selection is the same on every run.
inline bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.order < b.order;
}

// The k best of a stream of scored items under ranks_before, kept in a heap whose top is the
// worst one kept: a new item enters only when it ranks before that one. Items are numbered in
// the order they are offered, so the result is exactly the first k of the whole stream in rank
// order.
class TopK {
 public:
  void reset(std::size_t k) {
    k_ = k;
    offered_ = 0;
    heap_.clear();
  }

  void offer(float score, std::int64_t id) { offer_at(score, id, offered_); }

  // Offers the item whose place in the stream is `order`, for callers that score a query's
  // stream out of order (each place taken once): the kept items are still the first k of the
  // whole stream in rank order, since ranks_before is a total order. The next offer() takes the
  // place after the latest one given.
  void offer_at(float score, std::int64_t id, std::size_t order) {
    if (order >= offered_) offered_ = order + 1;
    // Most items of a long stream score below the worst one kept (a number, or the comparison
    // fails): they rank after it whatever their place, and are turned away here.
    if (heap_.size() == k_ && (k_ == 0 || score < heap_.front().score)) return;
    admit({score, id, order});
  }

  std::size_t offered() const { return offered_; }

  // Writes the kept items in rank order to the front of a row of k places; the remaining places
  // get id -1 and score -inf.
  void finish(std::int64_t* ids, float* scores) {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    std::fill_n(ids, k_, std::int64_t{-1});
    std::fill_n(scores, k_, -std::numeric_limits<float>::infinity());
    for (std::size_t i = 0; i < heap_.size(); ++i) {
      ids[i] = heap_[i].id;
      scores[i] = heap_[i].score;
    }
  }

 private:
  [[gnu::noinline]] void admit(const Candidate& c) {
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  std::size_t k_ = 0;
  std::size_t offered_ = 0;
  std::vector<Candidate> heap_;
};

// Checks a batch of `nq` queries of `query_dim` values for a search over rows of `dim` values,
// before anything is allocated: the result shape first, then the query width.
inline Status check_query_batch(std::size_t nq, std::size_t query_dim, std::size_t dim,
                                std::size_t k) {
  QOV_RETURN_IF_ERROR(check_top_k_shape(nq, k));
  if (query_dim != dim) {
    return invalid_value("Query dimension mismatch: expected " + std::to_string(dim) + ", got " +
                         std::to_string(query_dim));
  }
  return Status::ok();
}

// Working memory of one worker, reused from query to query.
struct QueryScratch {
  std::vector<float> q;  // the current query at unit length
  ProbeWalk walk;
  TopK best;

  // The query row x of `dim` values brought to unit length (normalise_query).
  const float* unit_query(const float* x, std::size_t dim) {
    q.resize(dim);
    normalise_query(x, dim, q.data());
    return q.data();
  }
};

// Runs search_one(i, query row, scratch, ids row, scores row) -> Status for every query of a
// shaped result. Queries go to the pool in fixed blocks; each block reuses one scratch, and every
// query writes only its own row, so the result does not depend on the worker count. A failed
// query does not stop the others; the failure of the first failed query is returned.
template <class SearchOne>
Status run_query_blocks(const float* queries, std::size_t dim, TopKResult& out,
                        SearchOne&& search_one) {
  const std::size_t nq = out.rows;
  if (nq == 0) return Status::ok();
  std::vector<std::optional<Error>> failures(nq / kQueryBlock + 1);
  parallel_for_blocks(nq, kQueryBlock, [&](std::size_t begin, std::size_t end) {
    QueryScratch w;
    std::optional<Error>& failure = failures[begin / kQueryBlock];
    for (std::size_t i = begin; i < end; ++i) {
      if (interrupted()) return;
      Status st = search_one(i, queries + i * dim, w, out.indices.data() + i * out.k,
                             out.scores.data() + i * out.k);
      if (!st.is_ok() && !failure) failure = st.error();
    }
  });
  QOV_RETURN_IF_ERROR(check_interrupted());
  for (const std::optional<Error>& f : failures) {
    if (f) return *f;
  }
  return Status::ok();
}

}  // namespace qov
