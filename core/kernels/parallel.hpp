// The process-wide worker pool: OpenMP's thread team, created by the runtime at the first parallel
// loop and sized by OMP_NUM_THREADS or the number of logical processors. Every parallel loop of the
// core goes through parallel_for, and each iteration writes only the outputs of its own index, so
// results never depend on the number of workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace qov {

// Runs body(i) for i in [0, n). Iterations are handed out dynamically in chunks of `grain`.
// The body must not throw.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  const auto count = static_cast<std::int64_t>(n);
  const auto chunk = static_cast<int>(grain);
#pragma omp parallel for schedule(dynamic, chunk)
  for (std::int64_t i = 0; i < count; ++i) body(static_cast<std::size_t>(i));
}

// Runs body(begin, end) over the consecutive blocks [begin, end) of `block` indices that cover
// [0, n), one block per task, so a block can reuse working memory from index to index. The body
// may throw: the other blocks still run, and the exception of the first failed block (in block
// order) is rethrown on the calling thread afterwards.
template <class Body>
void parallel_for_blocks(std::size_t n, std::size_t block, Body&& body) {
  if (block == 0) block = 1;
  const std::size_t blocks = n / block + (n % block != 0);
  std::vector<std::exception_ptr> failures(blocks);
  parallel_for(blocks, 1, [&](std::size_t b) {
    try {
      body(b * block, std::min(n, (b + 1) * block));
    } catch (...) {
      failures[b] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : failures) {
    if (e) std::rethrow_exception(e);
  }
}

// Number of workers a parallel loop would use.
int worker_count();

// While it lives, the parallel loops that the constructing thread starts use at most `workers`
// workers (0 leaves the count as it was). The limit belongs to that thread alone: other threads'
// loops keep their own counts. Loops hand each index the same work whatever the worker count, so
// a limit changes the time a loop takes, never its results.
class WorkerLimit {
 public:
  explicit WorkerLimit(std::size_t workers);
  ~WorkerLimit();
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  int previous_ = 0;
  bool active_ = false;
};

}  // namespace qov
