#include "core/kernels/parallel.hpp"

#include <omp.h>

namespace qov {

int worker_count() {
  return omp_get_max_threads();
}

}  // namespace qov
