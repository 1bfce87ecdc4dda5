#include "core/kernels/parallel.hpp"

#include <omp.h>

#include <limits>

namespace qov {

int worker_count() {
  return omp_get_max_threads();
}

// omp_set_num_threads sets the calling thread's own worker count for the teams it starts.
WorkerLimit::WorkerLimit(std::size_t workers) {
  if (workers == 0) return;
  previous_ = omp_get_max_threads();
  const auto cap = static_cast<std::size_t>(std::numeric_limits<int>::max());
  omp_set_num_threads(static_cast<int>(std::min(workers, cap)));
  active_ = true;
}

WorkerLimit::~WorkerLimit() {
  if (active_) omp_set_num_threads(previous_);
}

}  // namespace qov
