// The result rows both tree searchers hand back: the k best of every query, in query order. Kept
// apart from the searchers' working pieces so that callers see only the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qov {

// The k best of every query, row by row in query order.
struct TopKResult {
  std::size_t rows = 0;               // number of queries
  std::size_t k = 0;                  // 0 when there are no queries
  std::vector<std::int64_t> indices;  // rows x k, -1 where there is no result
  std::vector<float> scores;          // rows x k, -inf where there is no result

  // Room for nq rows of k places (a checked shape).
  void shape(std::size_t nq, std::size_t places) {
    rows = nq;
    k = nq == 0 ? 0 : places;
    indices.resize(nq * k);
    scores.resize(nq * k);
  }
};

}  // namespace qov
