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

#include "core/base/interrupt.hpp"

namespace qov {

// Runs body(i) for i in [0, n). Iterations are handed out dynamically in chunks of `grain`.
// The body must not throw. When the running call is asked to stop (core/base/interrupt.hpp), the
// chunks not yet started are skipped: their outputs keep whatever they held before, and the caller
// checks interrupted() before relying on them. Workers share the call's interruption, so nested
// loops inside the body stop as well.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  Interruption* const stop = current_interruption();
  if (n <= grain) {
    for (std::size_t i = 0; i < n; ++i) {
      if (stop != nullptr && stop->poll()) return;
      body(i);
    }
    return;
  }
  const std::size_t chunks = n / grain + (n % grain != 0);
  const auto count = static_cast<std::int64_t>(chunks);
#pragma omp parallel for schedule(dynamic, 1)
  for (std::int64_t c = 0; c < count; ++c) {
    const InterruptionScope shared(stop);
    if (stop != nullptr && stop->poll()) continue;
    const std::size_t begin = static_cast<std::size_t>(c) * grain;
    const std::size_t end = std::min(n, begin + grain);
    for (std::size_t i = begin; i < end; ++i) body(i);
  }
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
