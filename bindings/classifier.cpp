/*
 * Exposes the density classifier to Python as a constructible type, plus two read-only result
 * types and two module functions for choosing a bit depth. Each Python object owns a
 * heap-allocated DensityClassifier and a borrow flag, and every method enters through with_shared
 * or with_exclusive. Mutating calls work on a copy that replaces the stored classifier only on
 * success. Fits convert embeddings to row blocks and pass them to the core, whose Status or Result
 * becomes None, a Python value or an exception. Analyses return objects built by the analysis
 * bindings' wrap functions, so those types must be registered before the analyses run.
 */
#include "bindings/classifier.hpp"

#include <memory>

#include "bindings/analysis.hpp"
#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_arrow.hpp"
#include "bindings/support/py_types.hpp"
#include "core/analysis/refinements.hpp"
#include "core/analysis/structure.hpp"
#include "core/base/text_format.hpp"
#include "core/classifier/bit_depth.hpp"
#include "core/classifier/classifier.hpp"
#include "core/classifier/state.hpp"

namespace qov::py {
namespace {

constexpr const char* kClassifierName = "PyDensityClassifier";

// Set by add_density_classifier, add_density_report and add_bit_depth_stats. classifier_report and
// the bit-depth functions read the last two, so those types must be registered before such calls
// run.
PyTypeObject* g_classifier_type = nullptr;
PyTypeObject* g_report_type = nullptr;
PyTypeObject* g_bit_depth_stats_type = nullptr;

// Instance layout, whose size the type spec uses as its basic size. classifier points to a heap
// object created in classifier_new and deleted in classifier_dealloc. Every access to it goes
// through borrow via with_borrow.
struct ClassifierObject {
  PyObject_HEAD
  BorrowFlag borrow;
  DensityClassifier* classifier;
};

// A plain cast, valid only for objects of the classifier type. That holds for the slots and
// methods registered on it.
ClassifierObject* as_classifier(PyObject* self) {
  return reinterpret_cast<ClassifierObject*>(self);
}

// Runs `body(classifier)` while holding the object shared or exclusively.
template <class F>
PyObject* with_shared(PyObject* self, F&& body) {
  // Readers work on the stored classifier itself under a shared borrow; the lambdas take it as a
  // const reference.
  ClassifierObject* obj = as_classifier(self);
  return with_borrow<Access::kShared>(obj->borrow, kClassifierName, *obj->classifier, body);
}

// A mutation runs on a working copy that replaces the classifier only when the call succeeds and
// was not interrupted, so a failed or interrupted call leaves the object exactly as it was.
template <class F>
PyObject* with_exclusive(PyObject* self, F&& body) {
  ClassifierObject* obj = as_classifier(self);
  return with_borrow<Access::kExclusive>(obj->borrow, kClassifierName, *obj->classifier,
                                         [&](DensityClassifier& c) -> PyObject* {
                                           // Copies the whole classifier before each mutating
                                           // call, and body sees only work. A partial update left
                                           // by a failing body therefore never reaches the stored
                                           // object.
                                           DensityClassifier work = c;
                                           PyObject* result = body(work);
                                           // A nullptr result means a Python error was raised, so
                                           // the copy is dropped. An interrupted call may still
                                           // return a value, which is passed on while its changes
                                           // are discarded.
                                           if (result != nullptr && !call_stopped())
                                             c = std::move(work);
                                           return result;
                                         });
}

// Runs a fitted-only reader.
template <class F>
PyObject* with_fitted(PyObject* self, F&& body) {
  // The fitted check runs before body, so an unfitted classifier raises the core's error and body
  // is never entered.
  return with_shared(self, [&](const DensityClassifier& c) -> PyObject* {
    if (Status s = c.check_fitted(); !s.is_ok()) return raise(s);
    return body(c);
  });
}

// Turns a core Status into Python None on success, so fits that report only a Status return None
// to Python.
PyObject* status_to_none(const Status& s) {
  return s.is_ok() ? none() : raise(s);
}

// The Python value of a successful core result, or the exception its error maps to.
template <class T, class Convert>
PyObject* from_result(Result<T> r, Convert&& convert) {
  // On error nothing is converted. On success the value is moved into convert, which may itself
  // return nullptr if building the Python object fails.
  if (!r.is_ok()) return raise(r.error());
  return convert(std::move(r.value()));
}

// ---- Constructor and lifetime ----------------------------------------------------------------

PyObject* classifier_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Builds the core classifier before allocating the Python object, so a failed create raises
  // without allocating. unique_ptr holds the record until tp_alloc succeeds; if tp_alloc fails,
  // the record is freed when the lambda returns.
  return guarded([&]() -> PyObject* {
    // Only embedding_dim is required; the other five keep the defaults assigned below when not
    // passed.
    static constexpr Signature<6> sig{
        "PyDensityClassifier",
        {"embedding_dim", "num_bits", "seed", "num_stability_seeds", "skip_isolation", "backend"},
        1};
    // tp_new receives an argument tuple and a keyword dict, and VectorcallArgs supplies the
    // argument array, count and keyword names that parse takes. Its ok() check comes first.
    const VectorcallArgs va(args, kwargs);
    if (!va.ok()) return nullptr;
    std::array<PyObject*, 6> a;
    if (!parse(sig, va.args(), va.nargs(), va.kwnames(), a)) return nullptr;
    std::size_t embedding_dim = 0;
    std::size_t num_bits = 14;
    std::uint64_t seed = 31;
    std::size_t num_stability_seeds = 0;
    bool skip_isolation = false;
    std::string backend = "auto";
    if (!to_size(a[0], "embedding_dim", embedding_dim) ||
        !optional_arg(a[1], "num_bits", num_bits, to_size) ||
        !optional_arg(a[2], "seed", seed, to_u64) ||
        !optional_arg(a[3], "num_stability_seeds", num_stability_seeds, to_size) ||
        !optional_arg(a[4], "skip_isolation", skip_isolation, to_bool) ||
        !optional_arg(a[5], "backend", backend, to_string)) {
      return nullptr;
    }
    Result<DensityClassifier> made = DensityClassifier::create(
        embedding_dim, num_bits, seed, num_stability_seeds, skip_isolation, backend);
    if (!made.is_ok()) return raise(made.error());
    auto record = std::make_unique<DensityClassifier>(std::move(made.value()));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The borrow flag is reset before the pointer is stored. release ends the unique_ptr's
    // ownership, leaving the Python object responsible for deleting the record in
    // classifier_dealloc.
    as_classifier(self)->borrow = BorrowFlag{};
    as_classifier(self)->classifier = record.release();
    return self;
  });
}

void classifier_dealloc(PyObject* self) {
  // The type is read before tp_free because the object's memory is gone afterwards. Instances of a
  // heap type hold a reference to it, which the final Py_DECREF gives back.
  PyTypeObject* type = Py_TYPE(self);
  delete as_classifier(self)->classifier;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* classifier_repr(PyObject* self) {
  return with_shared(self, [](const DensityClassifier& c) -> PyObject* {
    // report() is reached only after the fitted flag is checked, so an unfitted classifier prints
    // just fitted=False.
    if (!c.fitted) return new_string("DensityClassifier(fitted=False)");
    const DensityReport r = c.report();
    return new_string("DensityClassifier(fitted=True, corpus=" + std::to_string(r.corpus_size) +
                      ", buckets=" + std::to_string(r.num_buckets) +
                      ", mean_bucket=" + format_fixed(r.mean_bucket_size, 1) + ")");
  });
}

// ---- Fits ------------------------------------------------------------------------------------

PyObject* classifier_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  // Layout::kCopy lets to_f32_matrix accept any float32 layout, reading a C-contiguous array in
  // place and copying others into row-major order, as the method doc states. The view x stays
  // alive while fit_flat reads x.block().
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"fit", {"embeddings"}, 1};
    std::array<PyObject*, 1> a;
    ArrayView x;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x)) {
      return nullptr;
    }
    return status_to_none(c.fit_flat(x.block()));
  });
}

PyObject* classifier_fit_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"fit_list", {"embeddings"}, 1};
    std::array<PyObject*, 1> a;
    std::vector<std::vector<float>> rows;
    // The rows are converted into owned vectors first, and fit_rows takes those rows rather than a
    // flat block. Equal row lengths are required, per the method doc.
    if (!parse(sig, args, nargs, kwnames, a) || !to_float_rows(a[0], "embeddings", rows)) {
      return nullptr;
    }
    return status_to_none(c.fit_rows(rows));
  });
}

PyObject* classifier_fit_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"fit_arrow", {"embeddings"}, 1};
    std::array<PyObject*, 1> a;
    ArrowListView view;
    // Checks run in a fixed order: Arrow import, fixed-size list, non-empty, shape against the
    // classifier, then float32 values. Only after all of them pass does fit_flat read the Arrow
    // buffer in place, as view.length rows of view.list_size floats each.
    if (!parse(sig, args, nargs, kwnames, a) || !import_arrow_array(a[0], view)) return nullptr;
    if (!view.is_fixed_size_list) {
      return raise_value_error(
          "Expected FixedSizeListArray. Use pa.FixedSizeListArray.from_arrays(flat_data, "
          "embedding_dim)");
    }
    // Zero rows are refused here, before check_embeddings compares the shape with the classifier.
    if (view.length == 0) return raise_value_error("Embeddings cannot be empty");
    if (Status s = c.check_embeddings(view.length, view.list_size); !s.is_ok()) return raise(s);
    if (!view.values_are_float32) return raise_value_error("Expected Float32 values");
    return status_to_none(c.fit_flat({view.values, view.length, view.list_size}));
  });
}

PyObject* classifier_fit_raw_pca(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"fit_raw_pca", {"embeddings"}, 1};
    std::array<PyObject*, 1> a;
    ArrayView x;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x)) {
      return nullptr;
    }
    // Same conversion as fit; only the core entry point differs.
    return status_to_none(c.fit_raw_pca_flat(x.block()));
  });
}

PyObject* classifier_fit_with_hyperplanes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<2> sig{"fit_with_hyperplanes", {"embeddings", "hyperplanes"}, 2};
    std::array<PyObject*, 2> a;
    ArrayView x;
    ArrayView planes;
    // Both matrices are converted before the core runs, and each may be copied. Per the doc,
    // hyperplanes has shape (num_bits, embedding_dim).
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x) ||
        !to_f32_matrix(a[1], "hyperplanes", Layout::kCopy, planes)) {
      return nullptr;
    }
    return status_to_none(c.fit_with_hyperplanes_flat(x.block(), planes.block()));
  });
}

// Shared shape of the alternative fits: convert the embeddings and the extra unsigned arguments in
// signature order, then call the fit under an exclusive borrow.
template <std::size_t N, class Call>
PyObject* alternative_fit(PyObject* self, const Signature<N>& sig,
                          const std::array<std::size_t, N - 1>& defaults, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Call call) {
  // N counts the embeddings plus N-1 unsigned extras, and defaults holds one value per extra in
  // signature order, so values[i-1] pairs with a[i]. For fit_recursive, {4, 4, 20} become
  // bits_per_level, max_depth and min_bucket_size; a call passing only max_depth=6 gives {4, 6,
  // 20}.
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    std::array<PyObject*, N> a;
    ArrayView x;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x)) {
      return nullptr;
    }
    std::array<std::size_t, N - 1> values = defaults;
    for (std::size_t i = 1; i < N; ++i) {
      // sig.names[i] gives the argument name used in conversion errors, and a missing argument
      // keeps its default.
      if (!optional_arg(a[i], sig.names[i], values[i - 1], to_size)) return nullptr;
    }
    return call(c, x.block(), values);
  });
}

PyObject* classifier_fit_itq(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static constexpr Signature<2> sig{"fit_itq", {"embeddings", "max_iterations"}, 1};
  // max_iterations defaults to 50 and is the only extra argument.
  return alternative_fit(self, sig, {50}, args, nargs, kwnames,
                         [](DensityClassifier& c, const RowBlock& x, const auto& v) {
                           return status_to_none(c.fit_itq_flat(x, v[0]));
                         });
}

PyObject* classifier_fit_ensemble(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr Signature<2> sig{"fit_ensemble", {"embeddings", "num_seeds"}, 1};
  return alternative_fit(self, sig, {5}, args, nargs, kwnames,
                         [](DensityClassifier& c, const RowBlock& x, const auto& v) {
                           // The core's Result carries a count that becomes a Python int. Per the
                           // method doc, it is the number of items whose consensus bucket differed
                           // from the primary seed.
                           return from_result(c.fit_ensemble_flat(x, v[0]), new_int);
                         });
}

PyObject* classifier_fit_iterative(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr Signature<2> sig{"fit_iterative", {"embeddings", "max_iterations"}, 1};
  return alternative_fit(self, sig, {10}, args, nargs, kwnames,
                         [](DensityClassifier& c, const RowBlock& x, const auto& v) {
                           return from_result(
                               c.fit_iterative_flat(x, v[0]),
                               [](const DensityClassifier::IterativeOutcome& out) -> PyObject* {
                                 // Both ints are held by Ref. PyTuple_Pack adds its own
                                 // references, so the local ones are dropped when the Refs go out
                                 // of scope, and the result is (iterations, changed).
                                 Ref iterations = Ref::steal(new_int(out.iterations));
                                 Ref changed = Ref::steal(new_int(out.changed));
                                 if (!iterations || !changed) return nullptr;
                                 return PyTuple_Pack(2, iterations.get(), changed.get());
                               });
                         });
}

PyObject* classifier_fit_recursive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr Signature<4> sig{
      "fit_recursive", {"embeddings", "bits_per_level", "max_depth", "min_bucket_size"}, 1};
  return alternative_fit(self, sig, {4, 4, 20}, args, nargs, kwnames,
                         [](DensityClassifier& c, const RowBlock& x, const auto& v) {
                           // The core takes the three values in signature order: bits_per_level,
                           // max_depth, min_bucket_size.
                           return status_to_none(c.fit_recursive_flat(x, v[0], v[1], v[2]));
                         });
}

PyObject* classifier_fit_hierarchical(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr Signature<3> sig{
      "fit_hierarchical", {"embeddings", "coarse_bits", "fine_bits"}, 1};
  return alternative_fit(self, sig, {6, 4}, args, nargs, kwnames,
                         [](DensityClassifier& c, const RowBlock& x, const auto& v) {
                           // Per the method doc, the final id is (coarse_id << fine_bits) |
                           // fine_id. With the default fine_bits 4, coarse 5 and fine 3 give (5 <<
                           // 4) | 3 = 83.
                           return status_to_none(c.fit_hierarchical_flat(x, v[0], v[1]));
                         });
}

// ---- Refinements and analyses ---------------------------------------------------------------

// Shared shape of the methods that take the fitted embeddings again: borrow, parse, convert the
// embeddings and the remaining arguments, call (the core checks the classifier and the matrix
// shape before it reads anything).
template <std::size_t N, class Borrowing, class Convert, class Call>
PyObject* with_embeddings(PyObject* self, const Signature<N>& sig, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames, Borrowing borrow, Convert convert,
                          Call call) {
  // borrow is kExclusive or kShared. It decides whether c is a working copy that may be committed
  // or the stored classifier read in place. convert writes the remaining arguments into variables
  // the caller captured and returns false on failure. All conversion happens inside the borrow,
  // before call runs.
  return borrow(self, [&](auto& c) -> PyObject* {
    std::array<PyObject*, N> a;
    ArrayView x;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_f32_matrix(a[0], "embeddings", Layout::kCopy, x) || !convert(a)) {
      return nullptr;
    }
    return call(c, x.block());
  });
}

// Wrapping the templates in generic lambdas lets with_embeddings take the borrow kind as an
// ordinary value; a function template cannot be passed without fixing its template arguments.
constexpr auto kExclusive = [](PyObject* self, auto&& body) { return with_exclusive(self, body); };
constexpr auto kShared = [](PyObject* self, auto&& body) { return with_shared(self, body); };

PyObject* classifier_voronoi_refine(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static constexpr Signature<2> sig{"voronoi_refine", {"embeddings", "max_hamming_distance"}, 1};
  // radius lives in this frame so the convert lambda can overwrite the default and the call lambda
  // can read the result afterwards.
  std::uint32_t radius = 2;
  return with_embeddings(
      self, sig, args, nargs, kwnames, kExclusive,
      [&](const auto& a) { return optional_arg(a[1], "max_hamming_distance", radius, to_u32); },
      [&](DensityClassifier& c, const RowBlock& x) {
        // Refinement changes bucket assignments, so it runs under the exclusive borrow. The count
        // of reassigned items becomes a Python int.
        return from_result(voronoi_refine(c, x, radius), new_int);
      });
}

PyObject* classifier_voronoi_refine_margin(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  static constexpr Signature<3> sig{
      "voronoi_refine_margin", {"embeddings", "margin_threshold", "max_hamming_distance"}, 1};
  float threshold = 0.1f;
  std::uint32_t radius = 2;
  return with_embeddings(
      self, sig, args, nargs, kwnames, kExclusive,
      [&](const auto& a) {
        return optional_arg(a[1], "margin_threshold", threshold, to_f32) &&
               optional_arg(a[2], "max_hamming_distance", radius, to_u32);
      },
      [&](DensityClassifier& c, const RowBlock& x) {
        // Python takes margin_threshold before max_hamming_distance, but the core receives radius
        // before threshold. The result is (checked, reassigned).
        return from_result(
            voronoi_refine_margin(c, x, radius, threshold), [](const MarginOutcome& out) {
              return Py_BuildValue("(KK)", static_cast<unsigned long long>(out.checked),
                                   static_cast<unsigned long long>(out.reassigned));
            });
      });
}

PyObject* classifier_voronoi_refine_adaptive(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature<1> sig{"voronoi_refine_adaptive", {"embeddings"}, 1};
  // There are no extra arguments, so convert always succeeds; per the method doc, the core picks
  // the search radius per item.
  return with_embeddings(
      self, sig, args, nargs, kwnames, kExclusive, [](const auto&) { return true; },
      [](DensityClassifier& c, const RowBlock& x) {
        return from_result(voronoi_refine_adaptive(c, x), new_int);
      });
}

PyObject* classifier_analyze_bridges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr Signature<3> sig{
      "analyze_bridges", {"embeddings", "bridge_threshold", "connection_threshold"}, 1};
  float bridge = 0.5f;
  float connection = 0.3f;
  // Analyses only read the classifier, so they use the shared borrow. Defaults are 0.5 for bridges
  // and 0.3 for connections, and wrap moves the core result into a PyBridgeAnalysis.
  return with_embeddings(
      self, sig, args, nargs, kwnames, kShared,
      [&](const auto& a) {
        return optional_arg(a[1], "bridge_threshold", bridge, to_f32) &&
               optional_arg(a[2], "connection_threshold", connection, to_f32);
      },
      [&](const DensityClassifier& c, const RowBlock& x) {
        return from_result(analyze_bridges(c, x, bridge, connection),
                           [](BridgeAnalysis r) { return wrap(std::move(r)); });
      });
}

PyObject* classifier_bridge_persistence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  static constexpr Signature<2> sig{"bridge_persistence", {"embeddings", "relative_threshold"}, 1};
  float threshold = 0.8f;
  return with_embeddings(
      self, sig, args, nargs, kwnames, kShared,
      [&](const auto& a) { return optional_arg(a[1], "relative_threshold", threshold, to_f32); },
      [&](const DensityClassifier& c, const RowBlock& x) {
        // Shared borrow as in analyze_bridges. relative_threshold defaults to 0.8, and the result
        // is wrapped as PyBridgePersistence.
        return from_result(bridge_persistence_analysis(c, x, threshold),
                           [](BridgePersistence r) { return wrap(std::move(r)); });
      });
}

PyObject* classifier_multi_resolution_analysis(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  // Takes no embeddings, and the signature requires no arguments; dense_threshold defaults to 10.
  // The result is wrapped as PyMultiResolutionAnalysis.
  return with_shared(self, [&](const DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"multi_resolution_analysis", {"dense_threshold"}, 0};
    std::array<PyObject*, 1> a;
    std::uint32_t threshold = 10;
    if (!parse(sig, args, nargs, kwnames, a) ||
        !optional_arg(a[0], "dense_threshold", threshold, to_u32)) {
      return nullptr;
    }
    return from_result(multi_resolution_analysis(c, threshold),
                       [](MultiResolutionAnalysis r) { return wrap(std::move(r)); });
  });
}

// ---- Getters ---------------------------------------------------------------------------------

PyObject* classifier_get_bucket_ids(PyObject* self, PyObject*) {
  // After the fitted check, builds a new array from the stored bucket ids. The other per-item
  // getters below follow the same shape.
  return with_fitted(self, [](const DensityClassifier& c) { return new_array(c.bucket_ids); });
}

PyObject* classifier_get_bucket_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return with_shared(self, [&](const DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"get_bucket_id", {"idx"}, 1};
    std::array<PyObject*, 1> a;
    std::uint64_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_u64(a[0], "idx", idx)) return nullptr;
    // Arguments are parsed before the fitted check, so a bad idx raises before an unfitted
    // classifier does. An idx at or past the item count returns None instead of raising; for
    // example, idx 100 with 100 items gives None.
    if (Status s = c.check_fitted(); !s.is_ok()) return raise(s);
    if (idx >= c.bucket_ids.size()) return none();
    return new_int(c.bucket_ids[idx]);
  });
}

PyObject* classifier_get_bucket_sizes(PyObject* self, PyObject*) {
  return with_fitted(self, [](const DensityClassifier& c) { return new_array(c.bucket_sizes); });
}

PyObject* classifier_get_centroid_similarities(PyObject* self, PyObject*) {
  return with_fitted(self,
                     [](const DensityClassifier& c) { return new_array(c.centroid_similarities); });
}

PyObject* classifier_get_isolation_scores(PyObject* self, PyObject*) {
  return with_fitted(self,
                     [](const DensityClassifier& c) { return new_array(c.isolation_scores); });
}

PyObject* classifier_get_stability_scores(PyObject* self, PyObject*) {
  return with_fitted(self,
                     [](const DensityClassifier& c) { return new_array(c.stability_scores); });
}

PyObject* classifier_is_fitted(PyObject* self, PyObject*) {
  return with_shared(self, [](const DensityClassifier& c) { return new_bool(c.fitted); });
}

PyObject* classifier_get_hyperplanes(PyObject* self, PyObject*) {
  return with_fitted(self, [](const DensityClassifier& c) -> PyObject* {
    // Hyperplanes are optional, so a fitted classifier without them returns None rather than an
    // empty matrix.
    if (!c.hyperplanes) return none();
    const Matrix& h = *c.hyperplanes;
    // A matrix without rows has no meaningful width either.
    return new_matrix(h.data.data(), h.rows, h.rows == 0 ? 0 : h.cols);
  });
}

PyObject* classifier_get_eigenvalues(PyObject* self, PyObject*) {
  return with_fitted(self, [](const DensityClassifier& c) { return new_array(c.eigenvalues); });
}

PyObject* classifier_report(PyObject* self, PyObject*) {
  // The report is computed now and stored by value in a new PyDensityReport, so later fits do not
  // change an object already returned.
  return with_fitted(
      self, [](const DensityClassifier& c) { return make_boxed(g_report_type, c.report()); });
}

// ---- Keeping a classifier ------------------------------------------------------------------

PyObject* classifier_export_state(PyObject* self, PyObject*) {
  // There is no fitted check, so an unfitted classifier is encoded too. PyBytes_FromStringAndSize
  // copies the encoded string into the new bytes object.
  return with_shared(self, [](const DensityClassifier& c) -> PyObject* {
    const std::string bytes = encode_state(c);
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* classifier_import_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  // Decoding runs on the working copy under the exclusive borrow. A decode error raises before c
  // is touched. On success the working copy is replaced whole and then committed by
  // with_exclusive.
  return with_exclusive(self, [&](DensityClassifier& c) -> PyObject* {
    static constexpr Signature<1> sig{"_import_state", {"state"}, 1};
    std::array<PyObject*, 1> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    // PyBytes_AS_STRING and PyBytes_GET_SIZE below do no type checks, so this test must come
    // first. It accepts bytes and its subclasses only.
    if (!PyBytes_Check(a[0])) {
      PyErr_SetString(PyExc_TypeError, "_import_state() argument 'state' must be bytes");
      return nullptr;
    }
    Result<DensityClassifier> restored =
        decode_state(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    if (!restored.is_ok()) return raise(restored.error());
    c = std::move(restored.value());
    return none();
  });
}

// Fastcall entries receive the argument array plus keyword names. METH_NOARGS entries get a null
// second argument, which the getters ignore.
PyMethodDef classifier_methods[] = {
    {"fit", QOV_FASTCALL(classifier_fit), METH_FASTCALL | METH_KEYWORDS,
     "fit($self, embeddings)\n--\n\n"
     "Fit the classifier on embeddings (numpy array - FAST)\n\n"
     "`embeddings` is a float32 array of shape (n_samples, embedding_dim); a C-contiguous array\n"
     "is read in place, any other layout through a row-major copy."},
    {"fit_list", QOV_FASTCALL(classifier_fit_list), METH_FASTCALL | METH_KEYWORDS,
     "fit_list($self, embeddings)\n--\n\n"
     "Fit the classifier on embeddings (list of lists - SLOW)\n\n"
     "`embeddings` is a sequence of rows of equal length, each a sequence of numbers."},
    {"fit_arrow", QOV_FASTCALL(classifier_fit_arrow), METH_FASTCALL | METH_KEYWORDS,
     "fit_arrow($self, embeddings)\n--\n\n"
     "Fit the classifier on embeddings (PyArrow FixedSizeListArray - ZERO COPY)\n\n"
     "`embeddings` is any array exporting the Arrow C data interface: a fixed-size list of\n"
     "float32 values with list size embedding_dim, read in place."},
    {"fit_raw_pca", QOV_FASTCALL(classifier_fit_raw_pca), METH_FASTCALL | METH_KEYWORDS,
     "fit_raw_pca($self, embeddings)\n--\n\n"
     "Fit using PCA computed directly on the full dataset\n\n"
     "Skips the random-hash \u2192 centroid approximation. Gives better hyperplane\n"
     "quality than the default centroid-PCA approach.\n\n"
     "# Arguments\n"
     "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim), float32"},
    {"fit_with_hyperplanes", QOV_FASTCALL(classifier_fit_with_hyperplanes),
     METH_FASTCALL | METH_KEYWORDS,
     "fit_with_hyperplanes($self, embeddings, hyperplanes)\n--\n\n"
     "Fit using pre-computed hyperplanes (e.g., from sklearn PCA)\n\n"
     "Skips the random-hash \u2192 centroid \u2192 PCA pipeline. Accepts externally\n"
     "computed hyperplanes and only does bucketing + centroid similarity.\n\n"
     "# Arguments\n"
     "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim), float32\n"
     "* `hyperplanes` - 2D numpy array of shape (num_bits, embedding_dim), float32"},
    {"fit_itq", QOV_FASTCALL(classifier_fit_itq), METH_FASTCALL | METH_KEYWORDS,
     "fit_itq($self, embeddings, max_iterations=50)\n--\n\n"
     "ITQ fit: Iterative Quantization for better hashing\n\n"
     "Learns a rotation matrix that minimizes quantization error when binarizing.\n"
     "Typically gives 5-15% improvement over raw PCA-LSH.\n\n"
     "# Arguments\n"
     "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim)\n"
     "* `max_iterations` - Number of ITQ iterations (default: 50)\n\n"
     "# Example\n"
     "```python\n"
     "classifier = DensityClassifier(embedding_dim=384, num_bits=10)\n"
     "classifier.fit_itq(embeddings, max_iterations=50)\n"
     "```"},
    {"fit_ensemble", QOV_FASTCALL(classifier_fit_ensemble), METH_FASTCALL | METH_KEYWORDS,
     "fit_ensemble($self, embeddings, num_seeds=5)\n--\n\n"
     "Ensemble fit: use consensus voting across multiple seeds\n\n"
     "Runs PCA-LSH with multiple seeds and assigns each item to\n"
     "its most common bucket (majority vote). Reduces boundary noise.\n\n"
     "Returns number of items where consensus differed from primary seed."},
    {"fit_iterative", QOV_FASTCALL(classifier_fit_iterative), METH_FASTCALL | METH_KEYWORDS,
     "fit_iterative($self, embeddings, max_iterations=10)\n--\n\n"
     "Iterative fit: refine hyperplanes through multiple PCA iterations\n\n"
     "Each iteration:\n"
     "1. Hash items with current hyperplanes\n"
     "2. Compute bucket centroids\n"
     "3. PCA on centroids \u2192 new hyperplanes\n"
     "4. Repeat until convergence or max_iterations\n\n"
     "Returns (iterations_run, items_changed_last_iter)"},
    {"fit_recursive", QOV_FASTCALL(classifier_fit_recursive), METH_FASTCALL | METH_KEYWORDS,
     "fit_recursive($self, embeddings, bits_per_level=4, max_depth=4, min_bucket_size=20)\n--\n\n"
     "Recursive density-based splitting\n\n"
     "Subdivides dense buckets recursively. Sparse regions stop early,\n"
     "dense regions get more splits. Adaptive resolution.\n\n"
     "# Arguments\n"
     "* `embeddings` - 2D numpy array\n"
     "* `bits_per_level` - Bits at each recursion level (default: 4)\n"
     "* `max_depth` - Maximum recursion depth (default: 4)\n"
     "* `min_bucket_size` - Stop splitting below this (default: 20)\n\n"
     "# Example\n"
     "```python\n"
     "classifier = DensityClassifier(embedding_dim=384)\n"
     "classifier.fit_recursive(embeddings, bits_per_level=4, max_depth=4, min_bucket_size=20)\n"
     "```"},
    {"fit_hierarchical", QOV_FASTCALL(classifier_fit_hierarchical), METH_FASTCALL | METH_KEYWORDS,
     "fit_hierarchical($self, embeddings, coarse_bits=6, fine_bits=4)\n--\n\n"
     "Hierarchical fit: coarse global hash + fine region-specific hash\n\n"
     "Stage 1 (Coarse): Global PCA on all items \u2192 coarse_bits hyperplanes\n"
     "Stage 2 (Fine): Per-region PCA on items in each coarse bucket \u2192 fine_bits "
     "hyperplanes\n\n"
     "Final bucket ID combines both: (coarse_id << fine_bits) | fine_id\n\n"
     "This captures both global structure (coarse) and local structure (fine),\n"
     "improving centroid similarity and NN recall over flat LSH.\n\n"
     "# Arguments\n"
     "* `embeddings` - 2D numpy array of shape (n_samples, embedding_dim)\n"
     "* `coarse_bits` - Bits for global hash (default: 6)\n"
     "* `fine_bits` - Bits for per-region hash (default: 4)\n\n"
     "# Example\n"
     "```python\n"
     "classifier = DensityClassifier(embedding_dim=384)\n"
     "classifier.fit_hierarchical(embeddings, coarse_bits=6, fine_bits=4)\n"
     "# Total 10 bits: ~1024 potential buckets\n"
     "```"},
    {"voronoi_refine", QOV_FASTCALL(classifier_voronoi_refine), METH_FASTCALL | METH_KEYWORDS,
     "voronoi_refine($self, embeddings, max_hamming_distance=2)\n--\n\n"
     "Voronoi refinement: reassign items to nearest centroid among Hamming neighbors\n\n"
     "Only buckets within max_hamming_distance bits of the item's current bucket are checked\n"
     "(all existing buckets when max_hamming_distance >= num_bits).\n\n"
     "# Arguments\n"
     "* `embeddings` - The embeddings used in fit(), shape (n_items, embedding_dim), float32\n"
     "* `max_hamming_distance` - Maximum bit difference to consider as neighbor (default: 2)\n\n"
     "# Returns\n"
     "Number of items reassigned to different buckets"},
    {"voronoi_refine_margin", QOV_FASTCALL(classifier_voronoi_refine_margin),
     METH_FASTCALL | METH_KEYWORDS,
     "voronoi_refine_margin($self, embeddings, margin_threshold=0.1, max_hamming_distance=2)"
     "\n--\n\n"
     "Margin-based selective Voronoi refinement\n\n"
     "Only refines items that are close to hyperplane boundaries (low margin).\n"
     "Items with high confidence (far from all boundaries) are skipped.\n"
     "This is more efficient than full Voronoi when most items are well-assigned.\n\n"
     "# Arguments\n"
     "* `embeddings` - The embeddings used in fit(), shape (n_items, embedding_dim), float32\n"
     "* `margin_threshold` - Items with margin below this are refined (default: 0.1)\n"
     "* `max_hamming_distance` - Hamming radius for neighbor search (default: 2)\n\n"
     "# Returns\n"
     "Tuple of (items_checked, items_reassigned)"},
    {"voronoi_refine_adaptive", QOV_FASTCALL(classifier_voronoi_refine_adaptive),
     METH_FASTCALL | METH_KEYWORDS,
     "voronoi_refine_adaptive($self, embeddings)\n--\n\n"
     "Adaptive Voronoi refinement: search radius based on item confidence\n\n"
     "Low-confidence items (low centroid_similarity) get wider Hamming search.\n"
     "- sim < 0.5: Hamming \u2264 3 (wide search)\n"
     "- sim 0.5-0.7: Hamming \u2264 2 (medium)\n"
     "- sim > 0.7: Hamming \u2264 1 (narrow)\n\n"
     "Returns the number of items reassigned to different buckets."},
    {"analyze_bridges", QOV_FASTCALL(classifier_analyze_bridges), METH_FASTCALL | METH_KEYWORDS,
     "analyze_bridges($self, embeddings, bridge_threshold=0.5, connection_threshold=0.3)\n--\n\n"
     "Analyze bridge items to discover region connectivity\n\n"
     "Bridges are items with low centroid similarity - they sit between regions.\n\n"
     "# Arguments\n"
     "* `embeddings` - The embeddings used in fit(), shape (n_items, embedding_dim), float32\n"
     "* `bridge_threshold` - Items with centroid_sim below this are bridges (default: 0.5)\n"
     "* `connection_threshold` - Min similarity to consider connected to a bucket (default: 0.3)"
     "\n\n"
     "# Returns\n"
     "BridgeAnalysis with connectivity information"},
    {"bridge_persistence", QOV_FASTCALL(classifier_bridge_persistence),
     METH_FASTCALL | METH_KEYWORDS,
     "bridge_persistence($self, embeddings, relative_threshold=0.8)\n--\n\n"
     "Multi-resolution bridge persistence analysis using relative thresholds\n\n"
     "At every depth K = 1..num_bits the items are grouped by the low K bits of their bucket\n"
     "ids. An item is a connector at depth K when its similarity to some other coarse bucket's\n"
     "centroid, divided by its similarity to its own coarse bucket's centroid, reaches the\n"
     "threshold. The ratio is depth-invariant, unlike absolute similarities, which grow with\n"
     "depth.\n\n"
     "# Arguments\n"
     "* `embeddings` - The embeddings used in fit(), shape (n_items, embedding_dim), float32\n"
     "* `relative_threshold` - Ratio threshold: other_sim/own_sim >= this means connector.\n"
     "  Default 0.8: 80% as similar to another bucket as to its own.\n\n"
     "# Returns\n"
     "BridgePersistence with per-item persistence, per-item peak ratio, per-pair depth info"},
    {"multi_resolution_analysis", QOV_FASTCALL(classifier_multi_resolution_analysis),
     METH_FASTCALL | METH_KEYWORDS,
     "multi_resolution_analysis($self, dense_threshold=10)\n--\n\n"
     "Multi-resolution analysis: find structure among outliers at coarser resolutions\n\n"
     "Bit 0 (the least significant) belongs to the highest-variance component, so masking the\n"
     "low K bits of a bucket id keeps its K most informative bits. For every item this finds\n"
     "the smallest depth K at which its coarse bucket is dense (its recovery).\n\n"
     "# Arguments\n"
     "* `dense_threshold` - Bucket size that counts as dense (default: 10)\n\n"
     "# Returns\n"
     "MultiResolutionAnalysis with per-item recovery_depth and recovery_ratio"},
    {"get_bucket_ids", classifier_get_bucket_ids, METH_NOARGS,
     "get_bucket_ids($self)\n--\n\nGet bucket IDs for all items as a numpy array"},
    {"get_bucket_id", QOV_FASTCALL(classifier_get_bucket_id), METH_FASTCALL | METH_KEYWORDS,
     "get_bucket_id($self, idx)\n--\n\nGet bucket ID for a single item\n\n"
     "Returns None when idx is not below the number of fitted items."},
    {"get_bucket_sizes", classifier_get_bucket_sizes, METH_NOARGS,
     "get_bucket_sizes($self)\n--\n\nGet bucket sizes for all items as a numpy array"},
    {"get_centroid_similarities", classifier_get_centroid_similarities, METH_NOARGS,
     "get_centroid_similarities($self)\n--\n\n"
     "Get centroid similarities for all items as a numpy array (0-1)"},
    {"get_isolation_scores", classifier_get_isolation_scores, METH_NOARGS,
     "get_isolation_scores($self)\n--\n\nGet isolation scores for all items as a numpy array"},
    {"get_stability_scores", classifier_get_stability_scores, METH_NOARGS,
     "get_stability_scores($self)\n--\n\n"
     "Get stability scores for all items as a numpy array (0-1, higher = more stable)"},
    {"is_fitted", classifier_is_fitted, METH_NOARGS,
     "is_fitted($self)\n--\n\nCheck if classifier is fitted"},
    {"report", classifier_report, METH_NOARGS, "report($self)\n--\n\nGet classification report"},
    {"get_hyperplanes", classifier_get_hyperplanes, METH_NOARGS,
     "get_hyperplanes($self)\n--\n\n"
     "Get PCA hyperplanes as a numpy 2D array\n\n"
     "Shape: (num_bits, embedding_dim).\n"
     "Returns None if no hyperplanes available."},
    {"get_eigenvalues", classifier_get_eigenvalues, METH_NOARGS,
     "get_eigenvalues($self)\n--\n\n"
     "Get PCA eigenvalues as a numpy array (per-component variance from power iteration).\n\n"
     "Length = num_bits. Empty array if classifier used random hyperplanes (no PCA)."},
    {"_export_state", classifier_export_state, METH_NOARGS,
     "_export_state($self)\n--\n\n"
     "The whole classifier (settings, per-item metrics, hyperplanes) as bytes for\n"
     "_import_state; used by qov_native.save_classifier and by pickling."},
    {"_import_state", QOV_FASTCALL(classifier_import_state), METH_FASTCALL | METH_KEYWORDS,
     "_import_state($self, state)\n--\n\n"
     "Replace the whole classifier with bytes from _export_state, without refitting.\n"
     "Raises ValueError for bytes it cannot read, leaving the classifier as it was."},
    {nullptr, nullptr, 0, nullptr},
};

// Unlike the result types, this type has Py_tp_new and no disallow flag, so Python can construct
// it directly. The first part of the doc string serves as the constructor's text signature.
PyType_Slot classifier_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "PyDensityClassifier(embedding_dim, num_bits=14, seed=31, num_stability_seeds=0, "
         "skip_isolation=False, backend=\"auto\")\n--\n\n"
         "Density Classifier using PCA-based LSH\n\n"
         "Hashes every embedding into a bucket with a two-stage locality-sensitive hash whose\n"
         "hyperplanes come from a PCA of bucket centroids, and returns raw density metrics per\n"
         "item; classification is left to the caller.\n\n"
         "Per-item metrics:\n"
         "* bucket_id - the item's bucket (its 64-bit sign code)\n"
         "* bucket_size - number of items sharing the bucket\n"
         "* centroid_similarity - cosine similarity to the bucket centroid\n"
         "* isolation_score - mean of the top 10 similarities to a reference sample minus the\n"
         "  median similarity\n"
         "* stability_score - how consistently the item keeps one bucket across reseeded hashes")},
    {Py_tp_new, reinterpret_cast<void*>(classifier_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(classifier_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(classifier_repr)},
    {Py_tp_methods, classifier_methods},
    {0, nullptr},
};

// The basic size is the ClassifierObject layout rather than a Boxed size, because this type stores
// a pointer and a borrow flag.
PyType_Spec classifier_spec = {"qov_native._core.PyDensityClassifier", sizeof(ClassifierObject), 0,
                               Py_TPFLAGS_DEFAULT, classifier_slots};

// ---- PyDensityReport -------------------------------------------------------------------------

using ReportBox = Boxed<DensityReport>;

// Read-only attributes without doc strings: counts go through get_int and means through get_float,
// each reading the boxed DensityReport.
PyGetSetDef report_getset[] = {
    {"corpus_size", get_int<DensityReport, &DensityReport::corpus_size>, nullptr, nullptr, nullptr},
    {"num_buckets", get_int<DensityReport, &DensityReport::num_buckets>, nullptr, nullptr, nullptr},
    {"stage1_variance_explained",
     get_float<DensityReport, &DensityReport::stage1_variance_explained>, nullptr, nullptr,
     nullptr},
    {"mean_bucket_size", get_float<DensityReport, &DensityReport::mean_bucket_size>, nullptr,
     nullptr, nullptr},
    {"median_bucket_size", get_int<DensityReport, &DensityReport::median_bucket_size>, nullptr,
     nullptr, nullptr},
    {"max_bucket_size", get_int<DensityReport, &DensityReport::max_bucket_size>, nullptr, nullptr,
     nullptr},
    {"mean_centroid_similarity", get_float<DensityReport, &DensityReport::mean_centroid_similarity>,
     nullptr, nullptr, nullptr},
    {"mean_isolation_score", get_float<DensityReport, &DensityReport::mean_isolation_score>,
     nullptr, nullptr, nullptr},
    {"mean_stability_score", get_float<DensityReport, &DensityReport::mean_stability_score>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot report_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for DensityReport")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<DensityReport>)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<DensityReport, report_to_string>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<DensityReport, report_repr>)},
    {Py_tp_getset, report_getset},
    {0, nullptr},
};

// Instances come only from classifier_report via make_boxed.
PyType_Spec report_spec = {"qov_native._core.PyDensityReport", sizeof(ReportBox), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, report_slots};

// ---- PyBitDepthStats -------------------------------------------------------------------------

using StatsBox = Boxed<BitDepthStats>;

PyGetSetDef stats_getset[] = {
    {"bits", get_int<BitDepthStats, &BitDepthStats::bits>, nullptr, nullptr, nullptr},
    {"num_buckets", get_int<BitDepthStats, &BitDepthStats::num_buckets>, nullptr, nullptr, nullptr},
    {"max_bucket_size", get_int<BitDepthStats, &BitDepthStats::max_bucket_size>, nullptr, nullptr,
     nullptr},
    {"median_bucket_size", get_int<BitDepthStats, &BitDepthStats::median_bucket_size>, nullptr,
     nullptr, nullptr},
    {"min_bucket_size", get_int<BitDepthStats, &BitDepthStats::min_bucket_size>, nullptr, nullptr,
     nullptr},
    {"mean_bucket_size", get_float<BitDepthStats, &BitDepthStats::mean_bucket_size>, nullptr,
     nullptr, nullptr},
    {"buckets_over_1000", get_int<BitDepthStats, &BitDepthStats::buckets_over_1000>, nullptr,
     nullptr, nullptr},
    {"buckets_under_10", get_int<BitDepthStats, &BitDepthStats::buckets_under_10>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stats_slots[] = {
    {Py_tp_doc, const_cast<char*>("Statistics for a single bit depth analysis")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<BitDepthStats>)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<BitDepthStats, bit_depth_stats_to_string>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<BitDepthStats, bit_depth_stats_repr>)},
    {Py_tp_getset, stats_getset},
    {0, nullptr},
};

// Instances come only from analyze_bit_depths_fn, and select_optimal_bit_depth_fn accepts only
// items of this type.
PyType_Spec stats_spec = {"qov_native._core.PyBitDepthStats", sizeof(StatsBox), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, stats_slots};

// ---- Bit-depth functions ---------------------------------------------------------------------

PyObject* analyze_bit_depths_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // A module-level function, so the self argument is unused. It converts the embeddings without
  // copying, then the optional numbers, refuses zero rows, and boxes each BitDepthStats into a
  // PyBitDepthStats in the order the core returns them. Defaults are min_bits 8, max_bits 18 and
  // seed 42; per the doc, depths run over [min_bits, max_bits).
  return guarded([&]() -> PyObject* {
    static constexpr Signature<4> sig{
        "py_analyze_bit_depths", {"embeddings", "min_bits", "max_bits", "seed"}, 1};
    std::array<PyObject*, 4> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    ArrayView x;
    std::size_t min_bits = 8;
    std::size_t max_bits = 18;
    std::uint64_t seed = 42;
    // This function never copies. An empty array always counts as contiguous, so the emptiness
    // check below still comes first for every empty input.
    if (!to_f32_matrix(a[0], "embeddings", Layout::kRefuseValue, x) ||
        !optional_arg(a[1], "min_bits", min_bits, to_size) ||
        !optional_arg(a[2], "max_bits", max_bits, to_size) ||
        !optional_arg(a[3], "seed", seed, to_u64)) {
      return nullptr;
    }
    if (x.rows == 0) return raise_value_error("Embeddings cannot be empty");
    return from_result(analyze_bit_depths(x.block(), min_bits, max_bits, seed),
                       [](const std::vector<BitDepthStats>& stats) -> PyObject* {
                         Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(stats.size())));
                         if (!list) return nullptr;
                         for (std::size_t i = 0; i < stats.size(); ++i) {
                           // Each stats value goes into its own boxed object. If boxing fails, the
                           // partly filled list is dropped along with its Ref.
                           PyObject* item = make_boxed(g_bit_depth_stats_type, stats[i]);
                           if (item == nullptr) return nullptr;
                           PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
                         }
                         return list.release();
                       });
  });
}

PyObject* select_optimal_bit_depth_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<3> sig{
        "py_select_optimal_bit_depth", {"stats", "target_mean_bucket", "max_bucket"}, 1};
    std::array<PyObject*, 3> a;
    if (!parse(sig, args, nargs, kwnames, a)) return nullptr;
    // sequence_copy gives a fast sequence whose items can be read by index; the loop copies each
    // boxed BitDepthStats out by value.
    Ref seq = sequence_copy(a[0], "stats", "a sequence of PyBitDepthStats");
    if (!seq) return nullptr;
    std::vector<BitDepthStats> stats;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      // PyObject_TypeCheck accepts the registered type and its subclasses. Anything else raises
      // TypeError naming the item's position and type.
      if (!PyObject_TypeCheck(item, g_bit_depth_stats_type)) {
        PyErr_Format(PyExc_TypeError, "argument 'stats': item %zd is %s, not PyBitDepthStats", i,
                     Py_TYPE(item)->tp_name);
        return nullptr;
      }
      stats.push_back(unbox<BitDepthStats>(item));
    }
    // The stats are checked before these numbers are converted, so a bad stats item is reported
    // first. Defaults are 50.0 for target and 2000 for max_bucket.
    float target = 50.0f;
    std::uint64_t max_bucket = 2000;
    if (!optional_arg(a[1], "target_mean_bucket", target, to_f32) ||
        !optional_arg(a[2], "max_bucket", max_bucket, to_u64)) {
      return nullptr;
    }
    // The core takes max_bucket before target, the reverse of the Python parameter order. An empty
    // optional becomes None.
    const std::optional<std::uint64_t> bits = select_optimal_bit_depth(stats, max_bucket, target);
    return bits ? new_int(*bits) : none();
  });
}

// Added to the module by add_analyze_bit_depths; the text before "--" is the text signature.
PyMethodDef analyze_bit_depths_def = {
    "py_analyze_bit_depths", QOV_FASTCALL(analyze_bit_depths_fn), METH_FASTCALL | METH_KEYWORDS,
    "py_analyze_bit_depths(embeddings, min_bits=8, max_bits=18, seed=42)\n--\n\n"
    "Analyze multiple bit depths to find optimal LSH configuration\n\n"
    "Fits the default classifier once per depth in [min_bits, max_bits) on the same\n"
    "C-contiguous float32 embeddings and returns one PyBitDepthStats per depth."};

PyMethodDef select_optimal_bit_depth_def = {
    "py_select_optimal_bit_depth", QOV_FASTCALL(select_optimal_bit_depth_fn),
    METH_FASTCALL | METH_KEYWORDS,
    "py_select_optimal_bit_depth(stats, target_mean_bucket=50.0, max_bucket=2000)\n--\n\n"
    "Select optimal bit depth based on heuristics\n\n"
    "Returns the optimal bit depth, or None if no suitable depth is found."};

}  // namespace

// Each add_ function registers one spec or function on the module. add_density_report and
// add_bit_depth_stats must run before report() or py_analyze_bit_depths can box their results.
bool add_density_classifier(PyObject* module) {
  return add_type(module, &classifier_spec, g_classifier_type);
}
bool add_density_report(PyObject* module) {
  return add_type(module, &report_spec, g_report_type);
}
bool add_bit_depth_stats(PyObject* module) {
  return add_type(module, &stats_spec, g_bit_depth_stats_type);
}
bool add_analyze_bit_depths(PyObject* module) {
  return add_function(module, &analyze_bit_depths_def);
}
bool add_select_optimal_bit_depth(PyObject* module) {
  return add_function(module, &select_optimal_bit_depth_def);
}

}  // namespace qov::py
