// PyQovSearcher: opening a container for search (eagerly or lazily) and batch top-k search.
#pragma once

#include "bindings/support/py_support.hpp"

namespace qov::py {

bool add_qov_searcher(PyObject* module);

}  // namespace qov::py
