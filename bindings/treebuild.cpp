// qov_native._treebuild: the tree builder's heavy loops (nearest centroids, spherical k-means,
// sign codes) for the package's own Python code. Every call releases the interpreter lock while
// the core works on the borrowed arrays.
#include <array>
#include <cstdint>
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
  WithoutLock() : state_(PyEval_SaveThread()) {}
  ~WithoutLock() { PyEval_RestoreThread(state_); }
  WithoutLock(const WithoutLock&) = delete;
  WithoutLock& operator=(const WithoutLock&) = delete;

 private:
  PyThreadState* state_;
};

std::vector<std::int64_t> widen(const std::vector<std::uint32_t>& v) {
  return {v.begin(), v.end()};
}

PyObject* pair(PyObject* first, PyObject* second) {
  Ref a = Ref::steal(first);
  Ref b = Ref::steal(second);
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

PyObject* nearest_centroids_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"nearest_centroids", {"rows", "centroids"}, 2};
    std::array<PyObject*, 2> a;
    ArrayView rows;
    ArrayView centroids;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_f32_matrix(a[1], "centroids", Layout::kCopy, centroids)) {
      return nullptr;
    }
    std::vector<std::uint32_t> index(rows.rows);
    std::vector<float> similarity(rows.rows);
    Status s;
    {
      WithoutLock unlocked;
      s = nearest_centroids(rows.block(), centroids.block(), index.data(), similarity.data());
    }
    if (!s.is_ok()) return raise(s);
    return pair(new_array(widen(index)), new_array(similarity));
  });
}

PyObject* spherical_kmeans_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{"spherical_kmeans", {"rows", "k", "seed", "iterations"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView rows;
    std::size_t k = 0;
    std::uint64_t seed = 0;
    std::size_t iterations = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_f32_matrix(a[0], "rows", Layout::kCopy, rows) ||
        !to_size(a[1], "k", k) || !to_u64(a[2], "seed", seed) ||
        !to_size(a[3], "iterations", iterations)) {
      return nullptr;
    }
    Result<KMeansResult> r = invalid_value("");
    {
      WithoutLock unlocked;
      r = spherical_kmeans(rows.block(), k, seed, iterations);
    }
    if (!r.is_ok()) return raise(r.error());
    const Matrix& c = r.value().centroids;
    return pair(new_matrix(c.data.data(), c.rows, c.cols), new_array(widen(r.value().assign)));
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
    std::vector<std::uint64_t> codes(rows.rows);
    Status s;
    {
      WithoutLock unlocked;
      s = sign_codes(rows.block(), planes.block(), codes.data());
    }
    if (!s.is_ok()) return raise(s);
    return new_array(codes);
  });
}

PyMethodDef treebuild_methods[] = {
    {"nearest_centroids", QOV_FASTCALL(nearest_centroids_fn), METH_FASTCALL | METH_KEYWORDS,
     "nearest_centroids(rows, centroids)\n--\n\n"
     "(index, similarity) of every row's centroid of largest inner product; ties go to the "
     "lowest index."},
    {"spherical_kmeans", QOV_FASTCALL(spherical_kmeans_fn), METH_FASTCALL | METH_KEYWORDS,
     "spherical_kmeans(rows, k, seed, iterations)\n--\n\n"
     "(unit centroids, assignment) of a seeded spherical k-means; empty clusters are dropped."},
    {"sign_codes", QOV_FASTCALL(sign_codes_fn), METH_FASTCALL | METH_KEYWORDS,
     "sign_codes(rows, planes)\n--\n\n"
     "uint64 codes: bit j set when the projection on plane row j is >= 0."},
    {nullptr, nullptr, 0, nullptr},
};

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
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) return qov::py::raise(s);
  return PyModule_Create(&treebuild_def);
}
