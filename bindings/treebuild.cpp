// qov_native._treebuild: the tree builder's heavy loops (nearest centroids, spherical k-means,
// sign codes) for the package's own Python code. Every call releases the interpreter lock while
// the core works on the borrowed arrays.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_support.hpp"
#include "bindings/support/py_types.hpp"
#include "core/kernels/dispatch.hpp"
#include "core/lsh/kmeans.hpp"

namespace {

using namespace qov;
using namespace qov::py;

// Holds the interpreter lock released for its lifetime; it is taken back before an exception
// leaves the scope, so the caller converts it with the lock held.
class WithoutLock {
 public:
  // PyEval_SaveThread releases the interpreter lock and returns this thread's state. The
  // destructor hands that state back to PyEval_RestoreThread, so no Python object may be touched
  // between the two.
  WithoutLock() : state_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(state_); }
  // Copying is deleted so the saved thread state is restored exactly once, by the one object that
  // saved it.
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* state_;
};

// Copies the core's uint32 indices into int64, so every index array returned matches the int64
// dtype the module accepts for its index arguments.
std::vector<std::int64_t> widen(const std::vector<std::uint32_t>& v) {
  return {v.begin(), v.end()};
}

// Both arguments are new references and both are stolen first, so neither leaks when the other is
// null. A null from either creation passes its already-raised error on. PyTuple_Pack adds its own
// references, so when the Refs drop theirs the tuple is the only owner.
PyObject* pair(PyObject* first, PyObject* second) {
  Ref a = Ref::steal(first);
  Ref b = Ref::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// The optional `scales` argument: absent or None gives a null pointer (the rows are unit rows);
// otherwise a float32 value per row.
bool optional_scales(PyObject* o, const ArrayView& rows, ArrayView& view, const float*& scale) {
  // Cleared first so that every early return leaves the caller with unit rows rather than a stale
  // pointer.
  scale = nullptr;
  if (o == nullptr || o == Py_None) return true;
  if (!to_array(o, "scales", DType::kFloat32, 1, Layout::kCopy, view)) return false;
  // Length must match the row count exactly. For example, 5 rows with 4 scales raises ValueError
  // before any core work.
  if (view.rows != rows.rows) {
    raise_value_error("scales must have one value per row");
    return false;
  }
  // Points into the storage of `view`, which is why each caller keeps its own `scales` ArrayView
  // alive until the core call has returned.
  scale = view.as<float>();
  return true;
}

PyObject* inverse_norms_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Holds the function name and keyword names. The trailing count matches the number of leading
    // arguments that have no default in the method docstring.
    static constexpr Signature<1> sig{"inverse_norms", {"rows"}, 1};
    std::array<PyObject*, 1> a;
    ArrayView rows;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows)) {
      return nullptr;
    }
    // One output per row, allocated while the lock is still held. Only C++ buffers and the
    // borrowed arrays are used inside the unlocked block.
    std::vector<float> out(rows.rows);
    {
      WithoutLock unlocked;
      inverse_norms(rows.block(), out.data());
    }
    // Built after the block closes, because creating a Python object needs the lock back.
    return new_array(out);
  });
}

PyObject* nearest_centroids_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> sig{"nearest_centroids", {"rows", "centroids", "scales"}, 2};
    std::array<PyObject*, 3> a;
    ArrayView rows;
    ArrayView centroids;
    ArrayView scales;
    const float* scale = nullptr;
    // The conditions short-circuit: the first failed parse or conversion returns null with its own
    // error already raised, and the later arguments are not converted.
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_f32_matrix(a[1], "centroids", Layout::kCopy, centroids) ||
        !optional_scales(a[2], rows, scales, scale)) {
      return nullptr;
    }
    std::vector<std::uint32_t> index(rows.rows);
    std::vector<float> similarity(rows.rows);
    Status s;
    {
      WithoutLock unlocked;
      // The Status is declared outside the block so the failure can be turned into a Python
      // exception only after the lock is retaken.
      s = nearest_centroids(rows.block(), centroids.block(), index.data(), similarity.data(),
                            scale);
    }
    if (!s.is_ok()) return raise(s);
    // Returns (int64 index array, float32 similarity array), one entry per row.
    return pair(new_array(widen(index)), new_array(similarity));
  });
}

// The values of a 1-D int64 array, each checked to lie in [0, limit).
template <class T>
bool checked_values(const ArrayView& view, const char* name, std::uint64_t limit,
                    std::vector<T>& out) {
  // Reads int64 whatever T is. rows * cols counts the elements of both the 1-D arrays and the 2-D
  // candidates array.
  const auto* v = view.as<std::int64_t>();
  out.resize(view.rows * view.cols);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The negative test comes first, so the unsigned cast only ever sees non-negative values. With
    // limit 10, both -1 and 10 fail with "outside [0, 10)".
    if (v[i] < 0 || static_cast<std::uint64_t>(v[i]) >= limit) {
      raise_value_error(std::string(name) + " holds " + std::to_string(v[i]) + ", outside [0, " +
                        std::to_string(limit) + ")");
      return false;
    }
    out[i] = static_cast<T>(v[i]);
  }
  return true;
}

PyObject* spherical_kmeans_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "spherical_kmeans", {"rows", "starts", "iterations", "scales"}, 3};
    std::array<PyObject*, 4> a;
    ArrayView rows;
    ArrayView starts_view;
    std::size_t iterations = 0;
    ArrayView scales;
    const float* scale = nullptr;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_array(a[1], "starts", DType::kInt64, 1, Layout::kCopy, starts_view) ||
        !to_size(a[2], "iterations", iterations) || !optional_scales(a[3], rows, scales, scale)) {
      return nullptr;
    }
    std::vector<std::uint32_t> starts;
    // With zero rows the limit becomes 1, so only 0 passes here and the empty case is left to
    // spherical_kmeans.
    if (!checked_values(starts_view, "starts", std::max<std::size_t>(rows.rows, 1), starts)) {
      return nullptr;
    }
    // Result is given a placeholder error so it can be declared before the unlocked block. The
    // assignment inside that block always replaces it.
    Result<KMeansResult> r = invalid_value("");
    {
      WithoutLock unlocked;
      r = spherical_kmeans(rows.block(), starts.data(), starts.size(), iterations, scale);
    }
    if (!r.is_ok()) return raise(r.error());
    // The reference stays valid while `r` lives, which covers the whole return expression.
    const Matrix& c = r.value().centroids;
    return pair(new_matrix(c.data.data(), c.rows, c.cols), new_array(widen(r.value().assign)));
  });
}

PyObject* grouped_kmeans_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<7> sig{
        "grouped_spherical_kmeans",
        {"rows", "order", "bounds", "starts", "start_bounds", "iterations", "scales"},
        6};
    std::array<PyObject*, 7> a;
    ArrayView rows;
    std::array<ArrayView, 4> views;
    std::size_t iterations = 0;
    ArrayView scales;
    const float* scale = nullptr;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_array(a[1], "order", DType::kInt64, 1, Layout::kCopy, views[0]) ||
        !to_array(a[2], "bounds", DType::kInt64, 1, Layout::kCopy, views[1]) ||
        !to_array(a[3], "starts", DType::kInt64, 1, Layout::kCopy, views[2]) ||
        !to_array(a[4], "start_bounds", DType::kInt64, 1, Layout::kCopy, views[3]) ||
        !to_size(a[5], "iterations", iterations) || !optional_scales(a[6], rows, scales, scale)) {
      return nullptr;
    }
    // Only the length is compared here. The range of each entry is checked by checked_values
    // below.
    if (views[0].rows != rows.rows) {
      return raise_value_error("order must list every row exactly once");
    }
    // Group g spans bounds[g]..bounds[g + 1], so for example 3 groups need 4 bounds and 4
    // start_bounds. Requiring at least two values keeps bounds.size() - 1 from underflowing.
    if (views[1].rows < 2 || views[3].rows != views[1].rows) {
      return raise_value_error(
          "bounds and start_bounds must hold one value per group and one more");
    }
    std::vector<std::uint32_t> order;
    std::vector<std::uint64_t> bounds;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint64_t> start_bounds;
    const std::uint64_t row_limit = std::max<std::size_t>(rows.rows, 1);
    // Bounds may equal the row count (limit rows + 1) because the last bound closes the final
    // group. Start bounds likewise run up to the number of starts. The order of the values within
    // each array is not checked here.
    if (!checked_values(views[0], "order", row_limit, order) ||
        !checked_values(views[1], "bounds", rows.rows + 1, bounds) ||
        !checked_values(views[2], "starts", row_limit, starts) ||
        !checked_values(views[3], "start_bounds", views[2].rows + 1, start_bounds)) {
      return nullptr;
    }
    // back() is safe, since start_bounds has at least two entries after the check above.
    if (start_bounds.back() != starts.size()) {
      return raise_value_error("start_bounds must end at the number of start rows");
    }
    Result<KMeansResult> r = invalid_value("");
    {
      WithoutLock unlocked;
      // The number of groups is one less than the number of bounds.
      r = grouped_spherical_kmeans(rows.block(), order.data(), bounds.data(), starts.data(),
                                   start_bounds.data(), bounds.size() - 1, iterations, scale);
    }
    if (!r.is_ok()) return raise(r.error());
    const Matrix& c = r.value().centroids;
    return pair(new_matrix(c.data.data(), c.rows, c.cols), new_array(widen(r.value().assign)));
  });
}

PyObject* nearest_in_groups_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "nearest_in_groups", {"rows", "centroids", "bounds", "candidates"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView rows;
    ArrayView centroids;
    ArrayView bounds_view;
    ArrayView candidates_view;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_f32_matrix(a[1], "centroids", Layout::kCopy, centroids) ||
        !to_array(a[2], "bounds", DType::kInt64, 1, Layout::kCopy, bounds_view) ||
        !to_array(a[3], "candidates", DType::kInt64, 2, Layout::kCopy, candidates_view)) {
      return nullptr;
    }
    // At least two bounds means at least one group, so `groups` below is never zero.
    if (bounds_view.rows < 2) return raise_value_error("bounds must hold at least two values");
    if (candidates_view.rows != rows.rows) {
      return raise_value_error("candidates must have one row per row");
    }
    // Each candidate must name a group in [0, groups). candidates_view.cols is the number of
    // candidate groups per row.
    const std::size_t groups = bounds_view.rows - 1;
    std::vector<std::uint64_t> bounds;
    std::vector<std::uint32_t> candidates;
    // Bounds index centroids, so they may reach centroids.rows. Candidates index groups.
    if (!checked_values(bounds_view, "bounds", centroids.rows + 1, bounds) ||
        !checked_values(candidates_view, "candidates", groups, candidates)) {
      return nullptr;
    }
    std::vector<std::uint32_t> index(rows.rows);
    Status s;
    {
      WithoutLock unlocked;
      s = nearest_in_groups(rows.block(), centroids.block(), bounds.data(), groups,
                            candidates.data(), candidates_view.cols, index.data());
    }
    if (!s.is_ok()) return raise(s);
    return new_array(widen(index));
  });
}

PyObject* cluster_directions_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{"cluster_directions", {"rows", "assign", "k", "scales"}, 3};
    std::array<PyObject*, 4> a;
    ArrayView rows;
    ArrayView assign_view;
    std::size_t k = 0;
    ArrayView scales;
    const float* scale = nullptr;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_array(a[1], "assign", DType::kInt64, 1, Layout::kCopy, assign_view) ||
        !to_size(a[2], "k", k) || !optional_scales(a[3], rows, scales, scale)) {
      return nullptr;
    }
    if (assign_view.rows != rows.rows) {
      return raise_value_error("assign must have one value per row");
    }
    std::vector<std::uint32_t> assign;
    // With k = 0 the limit is 1, so only 0 passes; `out` and `counts` are then empty.
    if (!checked_values(assign_view, "assign", std::max<std::size_t>(k, 1), assign)) return nullptr;
    // One direction row of width cols per cluster, plus one member count per cluster, both
    // zero-initialised before the core fills them.
    std::vector<float> out(k * rows.cols);
    std::vector<std::uint64_t> counts(k);
    Status s;
    {
      WithoutLock unlocked;
      s = cluster_directions(rows.block(), assign.data(), k, out.data(), counts.data(), scale);
    }
    if (!s.is_ok()) return raise(s);
    // Returns (k × cols float32 directions, uint64 counts).
    return pair(new_matrix(out.data(), k, rows.cols), new_array(counts));
  });
}

PyObject* sign_codes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"sign_codes", {"rows", "planes"}, 2};
    std::array<PyObject*, 2> a;
    ArrayView rows;
    ArrayView planes;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_f32_matrix(a[1], "planes", Layout::kCopy, planes)) {
      return nullptr;
    }
    // One uint64 code per row. Bit j comes from plane row j.
    std::vector<std::uint64_t> codes(rows.rows);
    Status s;
    {
      WithoutLock unlocked;
      // Any limit on the number of planes is enforced by the core through the returned Status.
      s = sign_codes(rows.block(), planes.block(), codes.data());
    }
    if (!s.is_ok()) return raise(s);
    return new_array(codes);
  });
}

// Each docstring starts with "name(args)\n--\n\n", the CPython form that supplies the function's
// text signature. The all-null entry terminates the table.
PyMethodDef treebuild_methods[] = {
    {"inverse_norms", QOV_FASTCALL(inverse_norms_fn), METH_FASTCALL | METH_KEYWORDS,
     "inverse_norms(rows)\n--\n\n"
     "float32 1 / norm of every row (0 for a zero or non-finite norm): the `scales` that make "
     "the other functions treat the rows as unit rows without a normalised copy."},
    {"nearest_centroids", QOV_FASTCALL(nearest_centroids_fn), METH_FASTCALL | METH_KEYWORDS,
     "nearest_centroids(rows, centroids, scales=None)\n--\n\n"
     "(index, similarity) of every row's centroid of largest inner product; ties go to the "
     "lowest index. With `scales`, row i stands for rows[i] * scales[i]."},
    {"spherical_kmeans", QOV_FASTCALL(spherical_kmeans_fn), METH_FASTCALL | METH_KEYWORDS,
     "spherical_kmeans(rows, starts, iterations, scales=None)\n--\n\n"
     "(unit centroids, assignment) of a spherical k-means started from the rows `starts`; "
     "clusters left empty are dropped. With `scales`, row i stands for rows[i] * scales[i]."},
    {"grouped_spherical_kmeans", QOV_FASTCALL(grouped_kmeans_fn), METH_FASTCALL | METH_KEYWORDS,
     "grouped_spherical_kmeans(rows, order, bounds, starts, start_bounds, iterations, "
     "scales=None)\n--\n\n"
     "(unit centroids, assignment) of a spherical k-means of every group of rows on its own: "
     "group g holds rows order[bounds[g]:bounds[g + 1]] and starts from its rows (numbered "
     "within the group) starts[start_bounds[g]:start_bounds[g + 1]]; clusters are numbered "
     "group after group. With `scales`, row i stands for rows[i] * scales[i]."},
    {"nearest_in_groups", QOV_FASTCALL(nearest_in_groups_fn), METH_FASTCALL | METH_KEYWORDS,
     "nearest_in_groups(rows, centroids, bounds, candidates)\n--\n\n"
     "Index of every row's centroid of largest inner product among the centroids "
     "bounds[g]:bounds[g + 1] of the groups g in its row of candidates; ties go to the lowest "
     "index."},
    {"cluster_directions", QOV_FASTCALL(cluster_directions_fn), METH_FASTCALL | METH_KEYWORDS,
     "cluster_directions(rows, assign, k, scales=None)\n--\n\n"
     "(unit mean direction, member count) of each of the k clusters; members are summed in "
     "ascending row order, and an empty cluster's direction is zero. With `scales`, row i "
     "stands for rows[i] * scales[i]."},
    {"sign_codes", QOV_FASTCALL(sign_codes_fn), METH_FASTCALL | METH_KEYWORDS,
     "sign_codes(rows, planes)\n--\n\n"
     "uint64 codes: bit j set when the projection on plane row j is >= 0."},
    {nullptr, nullptr, 0, nullptr},
};

// Size 0 with null slots and null traverse, clear and free functions: the module keeps no
// per-module state.
PyModuleDef treebuild_def = {PyModuleDef_HEAD_INIT,
                             "_treebuild",
                             "Nearest centroids, spherical k-means and sign codes for the tree "
                             "builder.",
                             0,
                             treebuild_methods,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__treebuild(void) {
  // A failed kernel check raises and returns null, so the import fails and the module is never
  // created.
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) return qov::py::raise(s);
  return PyModule_Create(&treebuild_def);
}
