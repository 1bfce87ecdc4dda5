// PyQovSearcher: opening a container for search (eagerly or lazily) and batch top-k search.
#pragma once

#include "bindings/support/py_support.hpp"
#include "core/search/search_result.hpp"

namespace qov::py {

bool add_qov_searcher(PyObject* module);

// The (nq, k) int64 indices and float32 scores of either search as new arrays; false with a
// Python exception set.
bool top_k_arrays(const TopKResult& r, Ref& indices, Ref& scores);

}  // namespace qov::py
