/*
 * Exposes three graph functions: py_build_knn_graph returns the k-nearest-neighbour adjacency of a
 * centroid matrix, py_louvain_communities runs Louvain on an explicit (src, dst, weight) edge
 * list, and py_louvain_from_centroids does both in one core call. Each wrapper parses its
 * arguments against a Signature, converts them through the shared helpers, calls the core routine
 * with the interpreter lock held and turns an error Result into a Python exception. Two converters
 * shape the results: adjacency lists become nested lists of tuples, and a community assignment
 * becomes a (uint32 array, count) tuple.
 */
#include "bindings/graph.hpp"

#include <vector>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_types.hpp"
#include "core/graph/louvain.hpp"

namespace qov::py {
namespace {

// The centroid matrix is always read in place: these functions never copy it, and refuse any
// other layout with a message of their own (an empty array always counts as contiguous).
bool to_centroids(PyObject* o, ArrayView& out) {
  // The argument name "centroids" appears in conversion errors from both the KNN wrapper and the
  // Louvain-from-centroids wrapper.
  return to_f32_matrix(o, "centroids", Layout::kRefuseValue, out,
                       "Centroids array must be contiguous");
}

// [[(neighbor_index, weight), ...], ...]
PyObject* adjacency_to_python(const std::vector<AdjacencyList>& lists) {
  // Each Ref owns its new list or tuple until release hands it to the parent; an early return on
  // any allocation failure lets the Refs free everything built so far, so no half-filled list
  // reaches Python.
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const AdjacencyList& list = lists[i];
    Ref entries = Ref::steal(PyList_New(static_cast<Py_ssize_t>(list.size())));
    if (!entries) return nullptr;
    for (std::size_t e = 0; e < list.size(); ++e) {
      Ref pair = Ref::steal(PyTuple_New(2));
      if (!pair) return nullptr;
      // PyTuple_SET_ITEM steals the new reference, so index and weight are not released
      // separately; if the weight fails, the pair still owns the index and frees it with itself.
      PyObject* index = new_int(list[e].index);
      if (index == nullptr) return nullptr;
      PyTuple_SET_ITEM(pair.get(), 0, index);
      PyObject* weight = new_float(list[e].weight);
      if (weight == nullptr) return nullptr;
      PyTuple_SET_ITEM(pair.get(), 1, weight);
      // release is needed because PyList_SET_ITEM steals the reference; the Ref must not drop it a
      // second time.
      PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(e), pair.release());
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), entries.release());
  }
  return out.release();
}

// (community ids as a uint32 array, number of communities)
PyObject* communities_to_python(const CommunityAssignment& c) {
  // Both objects are created before the check so a failure in either one still frees the other
  // through its Ref; PyTuple_Pack adds its own references to both.
  Ref ids = Ref::steal(new_array(c.community));
  Ref count = Ref::steal(new_int(c.count));
  if (!ids || !count) return nullptr;
  return PyTuple_Pack(2, ids.get(), count.get());
}

PyObject* build_knn_graph_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Only centroids is required; k keeps kDefaultKnnNeighbors when the caller omits it.
    static constexpr Signature<2> sig{"py_build_knn_graph", {"centroids", "k"}, 1};
    std::array<PyObject*, 2> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    ArrayView x;
    std::size_t k = kDefaultKnnNeighbors;
    if (!to_centroids(a[0], x) || !optional_arg(a[1], "k", k, to_size)) return nullptr;
    // The element count is passed beside the dimensions: a 100 x 64 matrix gives 6400 floats, 100
    // rows and 64 columns.
    const Result<std::vector<AdjacencyList>> graph =
        build_knn_graph(x.as<float>(), x.rows * x.cols, x.rows, x.cols, k);
    if (!graph.is_ok()) return raise(graph.error());
    return adjacency_to_python(graph.value());
  });
}

PyObject* louvain_communities_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // n and edges are required; resolution keeps kDefaultResolution when omitted.
    static constexpr Signature<3> sig{"py_louvain_communities", {"n", "edges", "resolution"}, 2};
    std::array<PyObject*, 3> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t n = 0;
    std::vector<Edge> edges;
    float resolution = kDefaultResolution;
    // for_each_record decodes each entry of edges as a (uint32, uint32, float32) record and passes
    // it to the lambda, which appends it in input order; a record that fails conversion ends the
    // chain with false.
    if (!to_u64(a[0], "n", n) ||
        !for_each_record<std::uint32_t, std::uint32_t, float>(
            a[1], "edges",
            [&](std::uint32_t src, std::uint32_t dst, float w) {
              edges.push_back({src, dst, w});
            }) ||
        !optional_arg(a[2], "resolution", resolution, to_f32)) {
      return nullptr;
    }
    // The edges vector is passed whole with n, so the core sees exactly the caller's edges in
    // their given order.
    const Result<CommunityAssignment> communities = communities_from_edges(n, edges, resolution);
    if (!communities.is_ok()) return raise(communities.error());
    return communities_to_python(communities.value());
  });
}

PyObject* louvain_from_centroids_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Only centroids is required; k and resolution keep kDefaultKnnNeighbors and
    // kDefaultResolution when omitted.
    static constexpr Signature<3> sig{
        "py_louvain_from_centroids", {"centroids", "k", "resolution"}, 1};
    std::array<PyObject*, 3> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    ArrayView x;
    std::size_t k = kDefaultKnnNeighbors;
    float resolution = kDefaultResolution;
    if (!to_centroids(a[0], x) || !optional_arg(a[1], "k", k, to_size) ||
        !optional_arg(a[2], "resolution", resolution, to_f32)) {
      return nullptr;
    }
    // Graph construction and Louvain run in one core call, so no adjacency lists are built as
    // Python objects on this path.
    const Result<CommunityAssignment> communities =
        communities_from_rows(x.as<float>(), x.rows * x.cols, x.rows, x.cols, k, resolution);
    if (!communities.is_ok()) return raise(communities.error());
    return communities_to_python(communities.value());
  });
}

// The text up to "--" followed by a blank line is taken by Python as the function's signature, so
// it must match the Signature's argument names.
PyMethodDef louvain_communities_def = {
    "py_louvain_communities", QOV_FASTCALL(louvain_communities_fn), METH_FASTCALL | METH_KEYWORDS,
    "py_louvain_communities(n, edges, resolution=1.0)\n--\n\n"
    "Run Louvain community detection on a weighted adjacency list.\n\n"
    "Args:\n"
    "    n: Number of nodes\n"
    "    edges: List of (src, dst, weight) tuples\n"
    "    resolution: Modularity resolution parameter (default 1.0)\n\n"
    "Returns:\n"
    "    Tuple of (community_ids as a uint32 numpy array of length n, num_communities)"};

PyMethodDef louvain_from_centroids_def = {
    "py_louvain_from_centroids", QOV_FASTCALL(louvain_from_centroids_fn),
    METH_FASTCALL | METH_KEYWORDS,
    "py_louvain_from_centroids(centroids, k=15, resolution=1.0)\n--\n\n"
    "Build a KNN graph from embeddings and run Louvain community detection.\n\n"
    "This is the main entry point for computing communities from leaf centroids.\n\n"
    "Args:\n"
    "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
    "    k: Number of nearest neighbors per node (default 15)\n"
    "    resolution: Modularity resolution parameter (default 1.0)\n\n"
    "Returns:\n"
    "    Tuple of (community_ids as a uint32 numpy array of length n, num_communities)"};

PyMethodDef build_knn_graph_def = {
    "py_build_knn_graph", QOV_FASTCALL(build_knn_graph_fn), METH_FASTCALL | METH_KEYWORDS,
    "py_build_knn_graph(centroids, k=15)\n--\n\n"
    "Build a KNN graph from embeddings.\n\n"
    "Args:\n"
    "    centroids: 2D numpy array of L2-normalized centroids, shape (n, dim)\n"
    "    k: Number of nearest neighbors per node (default 15)\n\n"
    "Returns:\n"
    "    List of n adjacency lists, each a list of (neighbor_index, weight) tuples; the graph\n"
    "    is symmetric, so a list may hold more than k entries"};

}  // namespace

// Each add_ function registers one definition; the module's exec step calls them in a fixed &&
// chain, so a false here aborts the import.
bool add_louvain_communities(PyObject* module) {
  return add_function(module, &louvain_communities_def);
}
bool add_louvain_from_centroids(PyObject* module) {
  return add_function(module, &louvain_from_centroids_def);
}
bool add_build_knn_graph(PyObject* module) {
  return add_function(module, &build_knn_graph_def);
}

}  // namespace qov::py
