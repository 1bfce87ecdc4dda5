/*
 * Defines the PyQovSearcher class: the static open method builds a QovSearcher from a path and
 * boxes it with a BorrowFlag, and every other entry point reaches the searcher through
 * with_searcher under a shared borrow. search_batch parses the queries and SearchParams, searches
 * without the interpreter lock and packs indices, scores and an optional routing dict. The class
 * cannot be instantiated from Python, so open is the way to create one, and it relies on
 * g_searcher_type having been set by add_qov_searcher. top_k_arrays, shared with the dense search,
 * turns a TopKResult into the two result arrays.
 */
#include "bindings/search.hpp"

#include <memory>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_types.hpp"
#include "core/search/container_search.hpp"

namespace qov::py {
namespace {

// Name handed to with_borrow on each borrow of the searcher state.
constexpr const char* kSearcherName = "PyQovSearcher";

// Set by add_qov_searcher when the class is created; searcher_open boxes every new instance with
// it.
PyTypeObject* g_searcher_type = nullptr;

// Per-instance payload stored inside the Python object by make_boxed and destroyed by
// dealloc_boxed; the searcher is owned uniquely, and every access in this file goes through the
// borrow flag.
struct SearcherState {
  BorrowFlag borrow;
  std::unique_ptr<QovSearcher> searcher;
};

// Runs `body` on the searcher with a shared borrow: nothing the Python side can call changes it.
template <class F>
PyObject* with_searcher(PyObject* self, F&& body) {
  // The borrow covers only the call to body; state.searcher is dereferenced without a null check.
  SearcherState& state = unbox<SearcherState>(self);
  return with_borrow<Access::kShared>(state.borrow, kSearcherName, *state.searcher, body);
}

PyObject* searcher_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Only path is required; lazy defaults to false (preload everything) and cache_size to 0.
    static constexpr Signature<3> sig{"open", {"path", "lazy", "cache_size"}, 1};
    std::array<PyObject*, 3> a;
    std::string path;
    bool lazy = false;
    std::size_t cache_size = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path) ||
        !optional_arg(a[1], "lazy", lazy, to_bool) ||
        !optional_arg(a[2], "cache_size", cache_size, to_size)) {
      return nullptr;
    }
    Result<std::unique_ptr<QovSearcher>> opened = QovSearcher::open(path, lazy, cache_size);
    if (!opened.is_ok()) return raise(opened.error());
    // METH_STATIC leaves the first parameter unused; the opened searcher moves into a fresh
    // SearcherState whose borrow flag starts empty.
    return make_boxed(g_searcher_type, SearcherState{{}, std::move(opened.value())});
  });
}

// (nq, k) indices and scores, and the routing dict or None.
PyObject* result_to_python(const SearchResult& r, bool routing) {
  // Declared up front so that every early return drops whatever has already been built.
  Ref indices;
  Ref scores;
  if (!top_k_arrays(r, indices, scores)) return nullptr;
  Ref stats;
  if (routing) {
    stats = Ref::steal(PyDict_New());
    if (!stats) return nullptr;
    // All four arrays are created before any is checked; a null one is caught in the loop, and on
    // return the Refs free the others and the partly filled dict.
    const std::pair<const char*, Ref> entries[] = {
        {"leaves_probed", Ref::steal(new_array(r.routing.leaves_probed))},
        {"candidates_scored", Ref::steal(new_array(r.routing.candidates_scored))},
        {"min_margin", Ref::steal(new_array(r.routing.min_margin))},
        {"effective_nprobe", Ref::steal(new_array(r.routing.effective_nprobe))},
    };
    for (const auto& [key, value] : entries) {
      if (!value || PyDict_SetItemString(stats.get(), key, value.get()) != 0) return nullptr;
    }
  } else {
    // With routing off the third tuple item is None, so callers always unpack three values.
    stats = Ref::borrow(Py_None);
  }
  return PyTuple_Pack(3, indices.get(), scores.get(), stats.get());
}

PyObject* searcher_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // Parsing runs inside the shared borrow, so the searcher stays borrowed both while arguments
  // convert and while the search runs.
  return with_searcher(self, [&](const QovSearcher& s) -> PyObject* {
    static constexpr Signature<9> sig{"search_batch",
                                      {"queries", "k", "nprobe", "adaptive", "margin_lo",
                                       "margin_hi", "min_probes", "max_probes", "return_routing"},
                                      1};
    std::array<PyObject*, 9> a;
    ArrayView queries;
    // p starts with the SearchParams defaults; each optional_arg overwrites one field only when
    // that argument is given.
    SearchParams p;
    bool routing = false;
    // Only queries is required, as a 2-D float32 array read in place; kRefuseType rejects other
    // dtypes rather than converting them.
    if (!parse(sig, args, nargs, kwnames, a) ||
        !to_array(a[0], "queries", DType::kFloat32, 2, Layout::kRefuseType, queries) ||
        !optional_arg(a[1], "k", p.k, to_size) ||
        !optional_arg(a[2], "nprobe", p.nprobe, to_size) ||
        !optional_arg(a[3], "adaptive", p.adaptive, to_bool) ||
        !optional_arg(a[4], "margin_lo", p.margin_lo, to_f32) ||
        !optional_arg(a[5], "margin_hi", p.margin_hi, to_f32) ||
        !optional_arg(a[6], "min_probes", p.min_probes, to_size) ||
        !optional_arg(a[7], "max_probes", p.max_probes, to_size) ||
        !optional_arg(a[8], "return_routing", routing, to_bool)) {
      return nullptr;
    }
    // The searcher changes nothing but its internally locked leaf cache, and `queries` stays
    // referenced by the view, so concurrent callers search at once.
    Result<SearchResult> r = without_interpreter_lock(
        [&] { return s.search_batch(queries.as<float>(), queries.rows, queries.cols, p); });
    if (!r.is_ok()) return raise(r.error());
    // routing chooses between a dict of per-query arrays and None as the third item of the
    // returned tuple.
    return result_to_python(r.value(), routing);
  });
}

// Getters also take a shared borrow, like search_batch, so they go through the same borrow flag.
PyObject* get_n(PyObject* self, void*) {
  return with_searcher(self, [](const QovSearcher& s) { return new_int(s.n()); });
}
PyObject* get_dim(PyObject* self, void*) {
  return with_searcher(self, [](const QovSearcher& s) { return new_int(s.dim()); });
}
PyObject* get_lazy(PyObject* self, void*) {
  return with_searcher(self, [](const QovSearcher& s) { return new_bool(s.lazy()); });
}
PyObject* get_cache_len(PyObject* self, void*) {
  return with_searcher(self, [](const QovSearcher& s) { return new_int(s.cache_len()); });
}

// open is called on the class itself and is the only way to obtain an instance, since the type
// disallows direct instantiation.
PyMethodDef searcher_methods[] = {
    {"open", QOV_FASTCALL(searcher_open), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "open(path, lazy=False, cache_size=0)\n--\n\n"
     "Open a .qov. lazy=False preloads the whole corpus (fastest, most RAM);\n"
     "lazy=True decodes leaves on demand into a bounded LRU cache of at most\n"
     "`cache_size` leaves (0 = unbounded)."},
    {"search_batch", QOV_FASTCALL(searcher_search_batch), METH_FASTCALL | METH_KEYWORDS,
     "search_batch($self, queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01, "
     "margin_hi=0.1, min_probes=1, max_probes=5, return_routing=False)\n--\n\n"
     "Top-k per query. (nq, dim) f32 -> (nq, k) i64 indices / f32 scores, padded\n"
     "with (-1, -inf), plus an optional routing dict.\n\n"
     "adaptive=True resolves per-query nprobe from the primary-path margin via\n"
     "linear interpolation (margin_lo/hi, min/max_probes) \u2014 faithful to\n"
     "LazyIndex._resolve_nprobe. return_routing=True returns per-query arrays\n"
     "{leaves_probed, candidates_scored, min_margin, effective_nprobe}."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given for any attribute, so assigning to one raises AttributeError.
PyGetSetDef searcher_getset[] = {
    {"n", get_n, nullptr, nullptr, nullptr},
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"lazy", get_lazy, nullptr, nullptr, nullptr},
    {"cache_len", get_cache_len, nullptr, "Number of leaves currently held in the lazy LRU cache.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// dealloc_boxed<SearcherState> destroys the state, and with it the unique_ptr and the searcher it
// owns.
PyType_Slot searcher_slots[] = {
    {Py_tp_doc, const_cast<char*>("Top-k similarity search over a .qov container.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SearcherState>)},
    {Py_tp_methods, searcher_methods},
    {Py_tp_getset, searcher_getset},
    {0, nullptr},
};

// The basic size is Boxed<SearcherState>, so the state lives inline in each instance;
// Py_TPFLAGS_DISALLOW_INSTANTIATION makes PyQovSearcher() raise TypeError.
PyType_Spec searcher_spec = {"qov_native._core.PyQovSearcher", sizeof(Boxed<SearcherState>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             searcher_slots};

}  // namespace

// Both arrays have shape (r.rows, r.k): 3 queries with k=10 give two 3 x 10 matrices. Both are
// attempted before the check, and a failed one leaves its Ref empty, so the result is false.
bool top_k_arrays(const TopKResult& r, Ref& indices, Ref& scores) {
  indices = Ref::steal(new_matrix(r.indices.data(), r.rows, r.k));
  scores = Ref::steal(new_matrix(r.scores.data(), r.rows, r.k));
  return indices && scores;
}

// g_searcher_type receives the created class here, which searcher_open needs before it can box a
// searcher.
bool add_qov_searcher(PyObject* module) {
  return add_type(module, &searcher_spec, g_searcher_type);
}

}  // namespace qov::py
