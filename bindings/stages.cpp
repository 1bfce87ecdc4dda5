// qov_native._stages: the default fit's stages over blocks of rows as module functions, for running
// the fit over a matrix held in pieces by several processes (qov_native.dask). Every function
// releases the interpreter lock around its core work.
#include <algorithm>
#include <utility>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_types.hpp"
#include "core/classifier/classifier.hpp"
#include "core/classifier/scores.hpp"
#include "core/classifier/stages.hpp"

namespace qov::py {
namespace {

// Releases the interpreter lock for the lifetime of the object: the stages run pure core work on
// arrays the call holds references to.
class WithoutInterpreterLock {
 public:
  // PyEval_SaveThread releases the lock and returns the current thread state, which the destructor
  // passes back to PyEval_RestoreThread; no Python API may be called while an instance lives.
  WithoutInterpreterLock() : state_(PyEval_SaveThread()) {}
  // Copies are deleted so the saved thread state is restored exactly once.
  WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
  WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
  ~WithoutInterpreterLock() { PyEval_RestoreThread(state_); }

 private:
  // Saved at construction; restoring it takes the interpreter lock back on this thread.
  PyThreadState* state_;
};

// Runs work with the lock released and returns its value; the lock is reacquired when `unlocked`
// is destroyed, after the return value is built and also if work throws, so guarded always resumes
// with the lock held.
template <class F>
auto without_lock(F&& work) {
  WithoutInterpreterLock unlocked;
  return work();
}

// Uses Layout::kCopy where the search bindings use kRefuseType, so row blocks handed to the stages
// are not limited to arrays read in place.
bool to_rows(PyObject* o, const char* name, ArrayView& out) {
  return to_f32_matrix(o, name, Layout::kCopy, out);
}

// Ids, keys, counts and samples are one-dimensional uint64 arrays; view.rows is their length.
bool to_u64_array(PyObject* o, const char* name, ArrayView& out) {
  return to_array(o, name, DType::kUInt64, 1, Layout::kCopy, out);
}

// Copies the view into an owned vector for the core calls that take a std::vector: a 4-element
// keys array gives a 4-element vector.
std::vector<std::uint64_t> as_vector(const ArrayView& v) {
  const auto* p = v.as<std::uint64_t>();
  return std::vector<std::uint64_t>(p, p + v.rows);
}

// Converts a float Result into a new float32 array, or raises its error; taken by value so each
// caller passes the result of without_lock straight in.
PyObject* float_result(Result<std::vector<float>> r) {
  if (!r.is_ok()) return raise(r.error());
  return new_array(r.value());
}

PyObject* normalise_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"stage_normalise", {"rows"}, 1};
    std::array<PyObject*, 1> a;
    ArrayView x;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "rows", x)) return nullptr;
    float* data = nullptr;
    // The output array is allocated with the lock held, and normalise_block fills its buffer after
    // the lock is released; the new array owns that buffer.
    PyObject* out = new_matrix_for(x.rows, x.cols, &data);
    if (out == nullptr) return nullptr;
    without_lock([&] { normalise_block(x.block(), data); });
    return out;
  });
}

PyObject* random_hyperplanes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> sig{
        "stage_random_hyperplanes", {"embedding_dim", "num_bits", "seed"}, 3};
    std::array<PyObject*, 3> a;
    std::size_t dim = 0;
    std::size_t bits = 0;
    std::uint64_t seed = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "embedding_dim", dim) ||
        !to_size(a[1], "num_bits", bits) || !to_u64(a[2], "seed", seed)) {
      return nullptr;
    }
    // Checked before any core work, with the lock held, so an oversized request raises ValueError
    // without building anything; the message gives the limit as 64.
    if (bits > kMaxBits) return raise_value_error("num_bits must be at most 64");
    // The matrix is built without the lock and returned in the (rows, cols) shape the core
    // produced.
    const Matrix m = without_lock([&] { return random_hyperplanes(dim, bits, seed); });
    return new_matrix(m.data.data(), m.rows, m.cols);
  });
}

PyObject* hash_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"stage_hash", {"rows", "hyperplanes"}, 2};
    std::array<PyObject*, 2> a;
    ArrayView x;
    ArrayView planes;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "rows", x) ||
        !to_rows(a[1], "hyperplanes", planes)) {
      return nullptr;
    }
    // hash_block returns a Result, which is checked only after the lock is back so raise runs with
    // the lock held.
    auto ids = without_lock([&] { return hash_block(x.block(), planes.block()); });
    if (!ids.is_ok()) return raise(ids.error());
    return new_array(ids.value());
  });
}

PyObject* fold_sums_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{"stage_fold_sums", {"rows", "ids", "keys", "sums"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView x;
    ArrayView ids;
    ArrayView keys;
    ArrayView sums;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "rows", x) ||
        !to_u64_array(a[1], "ids", ids) || !to_u64_array(a[2], "keys", keys) ||
        !to_rows(a[3], "sums", sums)) {
      return nullptr;
    }
    // fold_bucket_sums adds into `total` in place, so sums is first copied into an owned Matrix
    // and the caller's array is never changed.
    Matrix total(sums.rows, sums.cols);
    std::copy_n(sums.as<float>(), sums.rows * sums.cols, total.data.data());
    const Status s = without_lock([&] {
      // Per the docstring, keys is ascending and each row goes to the row of its bucket: keys [3,
      // 9] with ids [9, 3, 9] add rows 0 and 2 to total row 1 and row 1 to total row 0, in row
      // order.
      return fold_bucket_sums(x.block(), ids.as<std::uint64_t>(), ids.rows, as_vector(keys), total);
    });
    // A failing Status from the fold becomes the Python exception once the lock is held again.
    if (!s.is_ok()) return raise(s);
    return new_matrix(total.data.data(), total.rows, total.cols);
  });
}

PyObject* finish_centroids_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"stage_finish_centroids", {"sums", "counts"}, 2};
    std::array<PyObject*, 2> a;
    ArrayView sums;
    ArrayView counts;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "sums", sums) ||
        !to_u64_array(a[1], "counts", counts)) {
      return nullptr;
    }
    // finish_centroids rewrites its Matrix in place, so the sums are copied first and the input
    // array stays unchanged.
    Matrix c(sums.rows, sums.cols);
    std::copy_n(sums.as<float>(), sums.rows * sums.cols, c.data.data());
    const Status s = without_lock([&] { return finish_centroids(c, as_vector(counts)); });
    if (!s.is_ok()) return raise(s);
    return new_matrix(c.data.data(), c.rows, c.cols);
  });
}

PyObject* pca_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "stage_pca", {"centroids", "num_bits", "seed", "embedding_dim"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView c;
    std::size_t bits = 0;
    std::uint64_t seed = 0;
    std::size_t dim = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "centroids", c) ||
        !to_size(a[1], "num_bits", bits) || !to_u64(a[2], "seed", seed) ||
        !to_size(a[3], "embedding_dim", dim)) {
      return nullptr;
    }
    // Same bound as stage_random_hyperplanes, checked before the PCA is computed.
    if (bits > kMaxBits) return raise_value_error("num_bits must be at most 64");
    const PcaResult pca = without_lock([&] { return compute_pca(c.block(), bits, seed, dim); });
    // All three outputs are created before any is checked, so a failure in one lets the Refs free
    // the rest; the result is (hyperplanes matrix, variance share float, eigenvalues list).
    Ref planes = Ref::steal(
        new_matrix(pca.hyperplanes.data.data(), pca.hyperplanes.rows, pca.hyperplanes.cols));
    Ref share = Ref::steal(new_float(pca.variance_share));
    Ref values = Ref::steal(new_list(pca.eigenvalues));
    if (!planes || !share || !values) return nullptr;
    return PyTuple_Pack(3, planes.get(), share.get(), values.get());
  });
}

PyObject* reference_sample_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"stage_reference_sample", {"n", "seed"}, 2};
    std::array<PyObject*, 2> a;
    std::size_t n = 0;
    std::uint64_t seed = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "n", n) ||
        !to_u64(a[1], "seed", seed)) {
      return nullptr;
    }
    // The core returns size_t item ids; they are widened into a uint64 vector so the returned
    // array always has the uint64 dtype the other stages take for samples.
    const std::vector<std::size_t> sample = without_lock([&] { return reference_sample(n, seed); });
    const std::vector<std::uint64_t> out(sample.begin(), sample.end());
    return new_array(out);
  });
}

PyObject* centroid_similarities_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "stage_centroid_similarities", {"rows", "ids", "keys", "centroids"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView x;
    ArrayView ids;
    ArrayView keys;
    ArrayView centroids;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "rows", x) ||
        !to_u64_array(a[1], "ids", ids) || !to_u64_array(a[2], "keys", keys) ||
        !to_rows(a[3], "centroids", centroids)) {
      return nullptr;
    }
    // float_result runs after without_lock has returned, so the array or the exception is created
    // with the lock held.
    return float_result(without_lock([&] {
      return centroid_similarities(x.block(), ids.as<std::uint64_t>(), ids.rows, as_vector(keys),
                                   centroids.block());
    }));
  });
}

PyObject* isolation_scores_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "stage_isolation_scores", {"rows", "first_item", "reference_rows", "sample"}, 4};
    std::array<PyObject*, 4> a;
    ArrayView x;
    std::uint64_t first = 0;
    ArrayView reference;
    ArrayView sample;
    if (!parse(sig, args, nargs, kwnames, a) || !to_rows(a[0], "rows", x) ||
        !to_u64(a[1], "first_item", first) || !to_rows(a[2], "reference_rows", reference) ||
        !to_u64_array(a[3], "sample", sample)) {
      return nullptr;
    }
    // first_item places the block within the whole collection, so each row is scored as the item
    // at first_item plus its row offset, against the reference rows and sample.
    return float_result(without_lock([&] {
      return isolation_scores_of_block(x.block(), first, reference.block(), as_vector(sample));
    }));
  });
}

PyObject* stability_scores_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"stage_stability_scores", {"run_ids"}, 1};
    std::array<PyObject*, 1> a;
    ArrayView ids;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_array(a[0], "run_ids", DType::kUInt64, 2, Layout::kCopy, ids)) {
      return nullptr;
    }
    return float_result(without_lock(
        [&] { return stability_scores_of_block(ids.as<std::uint64_t>(), ids.rows, ids.cols); }));
  });
}

PyObject* sum_in_order_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<2> sig{"stage_sum_in_order", {"values", "start"}, 1};
    std::array<PyObject*, 2> a;
    ArrayView v;
    float start = 0.0f;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_array(a[0], "values", DType::kFloat32, 1, Layout::kCopy, v) ||
        !optional_arg(a[1], "start", start, to_f32)) {
      return nullptr;
    }
    // Summation runs strictly in index order, so passing one block's total as start for the next
    // reproduces a single pass: sum over a, then start=that for b, adds the same terms in the same
    // order as one sum over a followed by b.
    return new_float(without_lock([&] { return sum_in_order(v.as<float>(), v.rows, start); }));
  });
}

PyObject* report_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<9> sig{
        "stage_report",
        {"corpus_size", "num_buckets", "stage1_variance_explained", "mean_bucket_size",
         "median_bucket_size", "max_bucket_size", "mean_centroid_similarity",
         "mean_isolation_score", "mean_stability_score"},
        9};
    std::array<PyObject*, 9> a;
    DensityReport r;
    // All nine fields are required; each conversion writes straight into the DensityReport record.
    if (!parse(sig, args, nargs, kwnames, a) || !to_u64(a[0], "corpus_size", r.corpus_size) ||
        !to_u64(a[1], "num_buckets", r.num_buckets) ||
        !to_f32(a[2], "stage1_variance_explained", r.stage1_variance_explained) ||
        !to_f32(a[3], "mean_bucket_size", r.mean_bucket_size) ||
        !to_u64(a[4], "median_bucket_size", r.median_bucket_size) ||
        !to_u64(a[5], "max_bucket_size", r.max_bucket_size) ||
        !to_f32(a[6], "mean_centroid_similarity", r.mean_centroid_similarity) ||
        !to_f32(a[7], "mean_isolation_score", r.mean_isolation_score) ||
        !to_f32(a[8], "mean_stability_score", r.mean_stability_score)) {
      return nullptr;
    }
    // The report class belongs to qov_native._core; its instances box the same record.
    Ref core = Ref::steal(PyImport_ImportModule("qov_native._core"));
    if (!core) return nullptr;
    Ref type = Ref::steal(PyObject_GetAttrString(core.get(), "PyDensityReport"));
    if (!type) return nullptr;
    // The attribute is checked to be a class before it is cast to PyTypeObject for make_boxed.
    if (!PyType_Check(type.get())) return raise_value_error("PyDensityReport is not a class");
    return make_boxed(reinterpret_cast<PyTypeObject*>(type.get()), r);
  });
}

// Every stage accepts fastcall arguments with keywords.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// These definitions are registered through the m_methods field of stages_def, so they exist before
// exec_stages runs.
PyMethodDef stage_defs[] = {
    {"stage_normalise", QOV_FASTCALL(normalise_fn), kFast,
     "stage_normalise(rows)\n--\n\nEvery row divided by its norm, as the fits normalise them."},
    {"stage_random_hyperplanes", QOV_FASTCALL(random_hyperplanes_fn), kFast,
     "stage_random_hyperplanes(embedding_dim, num_bits, seed)\n--\n\n"
     "The (num_bits, embedding_dim) random unit hyperplanes of a stage-1 seed."},
    {"stage_hash", QOV_FASTCALL(hash_fn), kFast,
     "stage_hash(rows, hyperplanes)\n--\n\n"
     "Bucket ids (uint64) of normalised rows; the block must start at a multiple of\n"
     "STAGE_ROW_ALIGNMENT rows of the whole matrix to match the in-memory fit."},
    {"stage_fold_sums", QOV_FASTCALL(fold_sums_fn), kFast,
     "stage_fold_sums(rows, ids, keys, sums)\n--\n\n"
     "A copy of sums with every normalised row whose id is in keys (ascending) added to its\n"
     "bucket's row, in row order."},
    {"stage_finish_centroids", QOV_FASTCALL(finish_centroids_fn), kFast,
     "stage_finish_centroids(sums, counts)\n--\n\nUnit centroids from bucket sums and counts."},
    {"stage_pca", QOV_FASTCALL(pca_fn), kFast,
     "stage_pca(centroids, num_bits, seed, embedding_dim)\n--\n\n"
     "PCA of the centroids: (hyperplanes, variance_share, eigenvalues)."},
    {"stage_reference_sample", QOV_FASTCALL(reference_sample_fn), kFast,
     "stage_reference_sample(n, seed)\n--\n\n"
     "Item ids (uint64) of the isolation reference sample of a collection of n items."},
    {"stage_centroid_similarities", QOV_FASTCALL(centroid_similarities_fn), kFast,
     "stage_centroid_similarities(rows, ids, keys, centroids)\n--\n\n"
     "Cosine similarity of every normalised row with its bucket's centroid."},
    {"stage_isolation_scores", QOV_FASTCALL(isolation_scores_fn), kFast,
     "stage_isolation_scores(rows, first_item, reference_rows, sample)\n--\n\n"
     "Isolation scores of normalised rows starting at item first_item."},
    {"stage_stability_scores", QOV_FASTCALL(stability_scores_fn), kFast,
     "stage_stability_scores(run_ids)\n--\n\n"
     "Stability scores from a (runs, n) uint64 array of reseeded bucket ids."},
    {"stage_sum_in_order", QOV_FASTCALL(sum_in_order_fn), kFast,
     "stage_sum_in_order(values, start=0.0)\n--\n\n"
     "The float32 sum start + values[0] + values[1] + ... in index order."},
    {"stage_report", QOV_FASTCALL(report_fn), kFast,
     "stage_report(corpus_size, num_buckets, stage1_variance_explained, mean_bucket_size, "
     "median_bucket_size, max_bucket_size, mean_centroid_similarity, mean_isolation_score, "
     "mean_stability_score)\n--\n\nA PyDensityReport with the given fields."},
    {nullptr, nullptr, 0, nullptr},
};

// The single Py_mod_exec step: loads the numpy API and exposes the two core constants so Python
// code can split rows and step seeds the way the core expects.
int exec_stages(PyObject* module) {
  // Loaded here, before any call can run on another thread, so that calls only read it.
  if (!load_numpy_api()) return -1;
  // Both ints are created before either is added; PyModule_AddObjectRef takes its own reference,
  // so the Refs drop theirs on return.
  Ref alignment = Ref::steal(new_int(kStageRowAlignment));
  Ref step = Ref::steal(new_int(kStabilitySeedStep));
  if (!alignment || !step) return -1;
  // A failed add returns -1 at once, so STAGE_STABILITY_SEED_STEP is only added after
  // STAGE_ROW_ALIGNMENT succeeded.
  if (PyModule_AddObjectRef(module, "STAGE_ROW_ALIGNMENT", alignment.get()) != 0) return -1;
  return PyModule_AddObjectRef(module, "STAGE_STABILITY_SEED_STEP", step.get());
}

// Same slots as _core: one exec step, no subinterpreters, and declared usable without the GIL
// where Py_mod_gil is defined.
PyModuleDef_Slot stage_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_stages)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0: the module keeps no per-module state, and its functions come from stage_defs.
PyModuleDef stages_def = {PyModuleDef_HEAD_INIT,
                          "_stages",
                          "The default fit's stages over blocks of rows.",
                          0,
                          stage_defs,
                          stage_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace qov::py

// PyModuleDef_Init returns the definition for multi-phase initialisation; exec_stages runs when
// the import creates the module.
PyMODINIT_FUNC PyInit__stages(void) {
  return PyModuleDef_Init(&qov::py::stages_def);
}
