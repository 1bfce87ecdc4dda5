// py_dense_search_batch: top-k search over a flattened (CSR) tree and a dense corpus in memory.
#pragma once

#include "bindings/support/py_support.hpp"

namespace qov::py {

bool add_dense_search_batch(PyObject* module);

}  // namespace qov::py
