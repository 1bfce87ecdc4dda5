// Pieces shared by the two tree searchers: the best-first frontier and the top-k selection.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/kernels/simd.hpp"

namespace qov {

// Queries handed to one pool task at a time; the task reuses its working memory across them.
inline constexpr std::size_t kQueryBlock = 8;

// The frontier of a best-first walk: (priority, node) entries in a plain sequence. pop() takes
// the entry that a front-to-back scan picks when a later entry replaces the current best only if
// its priority is strictly smaller, and fills the hole with the last entry. The scan runs over the
// priorities as SIMD blocks: first the smallest priority, then the first entry equal to it, which
// is the same entry (a NaN priority is never strictly smaller, and a NaN in the first place is
// never replaced).
class Frontier {
 public:
  void reset(float priority, std::size_t node) {
    priority_.clear();
    node_.clear();
    push(priority, node);
  }
  void push(float priority, std::size_t node) {
    priority_.push_back(priority);
    node_.push_back(node);
  }
  bool empty() const { return priority_.empty(); }

  void pop(float& priority, std::size_t& node) {
    const std::size_t best = argmin();
    priority = priority_[best];
    node = node_[best];
    priority_[best] = priority_.back();
    node_[best] = node_.back();
    priority_.pop_back();
    node_.pop_back();
  }

 private:
  std::size_t argmin() const {
    using Lanes = simd::Lanes<8>;
    const float* p = priority_.data();
    const std::size_t n = priority_.size();
    if (std::isnan(p[0])) return 0;
    // The smallest non-NaN priority. Every running minimum starts at p[0], a number, and
    // (a < m ? a : m) keeps m whenever a is NaN, so it stays a number.
    float m = p[0];
    std::size_t i = 1;
    if (n >= 9) {
      Lanes mv = simd::splat<Lanes>(m);
      for (; i + 8 <= n; i += 8) {
        const Lanes v = simd::load<Lanes>(p + i);
        mv = v < mv ? v : mv;
      }
      for (int j = 0; j < 8; ++j) m = mv[j] < m ? mv[j] : m;
    }
    for (; i < n; ++i) m = p[i] < m ? p[i] : m;
    std::size_t best = 0;
    while (!(p[best] == m)) ++best;
    return best;
  }

  std::vector<float> priority_;
  std::vector<std::size_t> node_;
};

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

  void offer(float score, std::int64_t id) {
    const Candidate c{score, id, offered_++};
    if (heap_.size() < k_) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (k_ > 0 && ranks_before(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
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
  std::size_t k_ = 0;
  std::size_t offered_ = 0;
  std::vector<Candidate> heap_;
};

}  // namespace qov
