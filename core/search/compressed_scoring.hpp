// Compressed candidate scoring: an int8 copy of the searcher's unit rows scores every candidate
// cheaply, and only a short list of the best of them is scored again with the float32 rows in the
// searcher's eight-lane order. Every returned score is therefore the exact score of its id; what
// compression can cost is an item that the int8 scores leave off the short list.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Scores every candidate exactly against q in the eight-lane order, offering them in order.
void score_candidates(const float* corpus, std::size_t dim, const float* q,
                      std::span<const RowCandidate> candidates, TopK& best);

}  // namespace qov
