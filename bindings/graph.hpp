// The graph and community functions: py_build_knn_graph, py_louvain_communities and
// py_louvain_from_centroids.
#pragma once

#include "bindings/support/py_support.hpp"

namespace qov::py {

bool add_louvain_communities(PyObject* module);
bool add_louvain_from_centroids(PyObject* module);
bool add_build_knn_graph(PyObject* module);

}  // namespace qov::py
