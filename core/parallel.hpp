// The process-wide worker pool: OpenMP's thread team, created by the runtime at the first parallel
// loop and sized by OMP_NUM_THREADS or the number of logical processors. Every parallel loop of the
// core goes through parallel_for, and each iteration writes only the outputs of its own index, so
// results never depend on the number of workers.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Number of workers a parallel loop would use.
int worker_count();

}  // namespace qov
