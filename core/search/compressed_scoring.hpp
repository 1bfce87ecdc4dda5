// Compressed candidate scoring: an int8 copy of the searcher's unit rows scores every candidate
// cheaply, and only a short list of the best of them is scored again with the float32 rows in the
// searcher's eight-lane order. Every returned score is therefore the exact score of its id; what
// compression can cost is an item that the int8 scores leave off the short list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/search/huge_pages.hpp"
#include "core/search/query_batch.hpp"

namespace qov {

// How a searcher scores its candidates.
enum class Scoring { kExact, kInt8 };

// The short list kept per query before exact re-scoring: max(2k, 16) candidates.
std::size_t int8_shortlist(std::size_t k);

// Per-dimension symmetric int8 codes of unit rows: dimension j has the scale
// s_j = max over rows of |x_ij| / 127, and x_ij is stored as round(x_ij / s_j) in [-127, 127]
// (0 where s_j is 0). Symmetric codes need no offset term per row, so a query's approximate
// score is one integer dot product. Rows are padded with zeros to a multiple of 64 values.
class Int8Rows {
 public:
  Int8Rows() = default;
  // Codes for `n` rows of `dim` values (row-major). Non-finite values get code 0.
  static Int8Rows quantise(const float* rows, std::size_t n, std::size_t dim);

  std::size_t rows() const { return n_; }
  std::size_t stride() const { return stride_; }
  const std::int8_t* row(std::size_t r) const { return codes_.data() + r * stride_; }
  // The sum of row r's codes.
  std::int32_t sum(std::size_t r) const { return sums_[r]; }

  // The query's codes (stride() values) for ranking rows by their approximate score: the unit
  // query weighted by the scales, rounded on one scale of its own. The integer dot product with a
  // row's codes is proportional to the approximate score, so it ranks rows the same way. A query
  // with no finite weight gets all zeros.
  void quantise_query(const float* q, std::int8_t* out) const;

 private:
  std::size_t n_ = 0;
  std::size_t dim_ = 0;
  std::size_t stride_ = 0;
  std::vector<float> scale_;
  std::vector<std::int8_t, HugePageAllocator<std::int8_t>> codes_;  // rows on cache lines
  std::vector<std::int32_t> sums_;
};

// A candidate of one query: its row in the float32 and int8 copies and its item id, in the order
// the exact searcher would score it.
struct RowCandidate {
  std::size_t row;
  std::int64_t id;
};

// Offers `best` the candidates that compressed scoring keeps, with their exact scores, in their
// scoring order: when there are more candidates than the short list holds, the int8 scores pick
// the short list (equal integer scores in scoring order), and only those are scored exactly
// against `q` (unit query, `dim` values) on `corpus` (row r at corpus + r * dim). Otherwise every
// candidate is scored exactly, as the exact searcher does.
void score_compressed(const Int8Rows& codes, const float* corpus, std::size_t dim, const float* q,
                      const std::vector<RowCandidate>& candidates, std::size_t k, TopK& best);

// The places (ascending) of the short list that the integer scores `approx` pick: the `keep`
// highest, equal scores in place order; every place when there are no more than `keep`.
// `values` is working memory.
void shortlist_places(std::span<const std::int32_t> approx, std::size_t keep,
                      std::vector<std::size_t>& places, std::vector<std::int32_t>& values);

// The short lists of a block of queries gathered while integer scores arrive run by run, in any
// order of place (leaf by leaf for the whole block): each list ends with the places that
// shortlist_places picks from all of the query's scores, without keeping every score. A score is
// kept with its place in one key, higher scores and then lower places greater; a query's keys
// are cut back to the `keep` greatest when they fill their room, and a score below the last cut's
// can never return to the list.
class Shortlists {
 public:
  static constexpr std::size_t kMaxRun = 32;  // scores per offer

  // Empty lists for `queries` queries, each keeping `keep` places and offered at most `most`
  // scores (which bounds the room a list needs when the short list is long).
  void reset(std::size_t queries, std::size_t keep, std::size_t most);
  // Offers query j the n <= kMaxRun scores of places first, first + 1, ...
  void offer(std::size_t j, const std::int32_t* scores, std::size_t n, std::uint32_t first) {
    // The run's best score against the floor: a reduction the compiler vectorises, where a
    // test per score would not be.
    std::int32_t top = std::numeric_limits<std::int32_t>::min();
    for (std::size_t r = 0; r < n; ++r) top = std::max(top, scores[r]);
    if (top >= floor_score_[j]) admit(j, scores, n, first);
  }
  // Query j's short list: its places, ascending.
  void places(std::size_t j, std::vector<std::size_t>& out);
  std::size_t bytes() const { return keys_.capacity() * sizeof(std::uint64_t); }

 private:
  void admit(std::size_t j, const std::int32_t* scores, std::size_t n, std::uint32_t first);
  std::size_t cut(std::size_t j);

  std::size_t keep_ = 0;
  std::size_t room_ = 0;  // keys per query
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> held_;
  std::vector<std::uint64_t> floor_key_;   // a key must be above it
  std::vector<std::int32_t> floor_score_;  // the floor key's score
};

// Scores every candidate exactly against q in the eight-lane order, offering them in order.
void score_candidates(const float* corpus, std::size_t dim, const float* q,
                      std::span<const RowCandidate> candidates, TopK& best);

}  // namespace qov
