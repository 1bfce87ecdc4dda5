// qov_native._collection: the searcher behind qov_native.Collection. It opens the same core
// searcher as PyQovSearcher, with a choice of candidate scoring and a worker count per object or
// per call, plus the two container steps the package's updates need besides PyQovFile: the footer
// as opening locates it and the settling of a rollback journal. Kept in its own extension module
// so that the _core module's registered surface stays as it is.
#include <array>
#include <memory>
#include <string>

#include "bindings/support/py_arrays.hpp"
#include "bindings/support/py_support.hpp"
#include "bindings/support/py_types.hpp"
#include "core/container/file_guard.hpp"
#include "core/container/qov_file.hpp"
#include "core/kernels/dispatch.hpp"
#include "core/kernels/parallel.hpp"
#include "core/search/container_search.hpp"

namespace qov::py {
namespace {

constexpr const char* kName = "CollectionSearcher";

PyTypeObject* g_type = nullptr;

struct CollectionState {
  BorrowFlag borrow;
  std::unique_ptr<QovSearcher> searcher;
  std::size_t num_threads = 0;  // 0: the pool's own count
};

bool to_scoring(PyObject* o, const char* name, Scoring& out) {
  std::string text;
  if (!to_string(o, name, text)) return false;
  if (text == "exact") {
    out = Scoring::kExact;
  } else if (text == "int8") {
    out = Scoring::kInt8;
  } else {
    raise_value_error("scoring must be 'exact' or 'int8', got '" + text + "'");
    return false;
  }
  return true;
}

PyObject* collection_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<6> sig{
        "open", {"path", "lazy", "cache_size", "scoring", "num_threads", "verify"}, 1};
    std::array<PyObject*, 6> a;
    std::string path;
    bool lazy = false;
    std::size_t cache_size = 0;
    Scoring scoring = Scoring::kExact;
    std::size_t num_threads = 0;
    bool verify = false;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path) ||
        !optional_arg(a[1], "lazy", lazy, to_bool) ||
        !optional_arg(a[2], "cache_size", cache_size, to_size) ||
        !optional_arg(a[3], "scoring", scoring, to_scoring) ||
        !optional_arg(a[4], "num_threads", num_threads, to_size) ||
        !optional_arg(a[5], "verify", verify, to_bool)) {
      return nullptr;
    }
    Result<std::unique_ptr<QovSearcher>> opened =
        QovSearcher::open(path, lazy, cache_size, scoring, SearchScope::kEveryItem, verify);
    if (!opened.is_ok()) return raise(opened.error());
    return make_boxed(g_type, CollectionState{{}, std::move(opened.value()), num_threads});
  });
}

// (nq, k) indices and scores, and a tuple of the four routing arrays or None.
PyObject* result_to_python(const SearchResult& r, bool routing) {
  const Ref indices = Ref::steal(new_matrix(r.indices.data(), r.rows, r.k));
  const Ref scores = Ref::steal(new_matrix(r.scores.data(), r.rows, r.k));
  if (!indices || !scores) return nullptr;
  Ref stats = Ref::borrow(Py_None);
  if (routing) {
    const Ref parts[] = {
        Ref::steal(new_array(r.routing.leaves_probed)),
        Ref::steal(new_array(r.routing.candidates_scored)),
        Ref::steal(new_array(r.routing.min_margin)),
        Ref::steal(new_array(r.routing.effective_nprobe)),
    };
    for (const Ref& p : parts) {
      if (!p) return nullptr;
    }
    stats =
        Ref::steal(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
    if (!stats) return nullptr;
  }
  return PyTuple_Pack(3, indices.get(), scores.get(), stats.get());
}

PyObject* collection_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  CollectionState& state = unbox<CollectionState>(self);
  return with_borrow<Access::kShared>(
      state.borrow, kName, *state.searcher, [&](const QovSearcher& s) -> PyObject* {
        static constexpr Signature<11> sig{
            "search_batch",
            {"queries", "k", "nprobe", "adaptive", "margin_lo", "margin_hi", "min_probes",
             "max_probes", "return_routing", "num_threads", "allowed"},
            1};
        std::array<PyObject*, 11> a;
        ArrayView queries;
        ArrayView allowed;
        SearchParams p;
        bool routing = false;
        std::size_t num_threads = state.num_threads;
        if (!parse(sig, args, nargs, kwnames, a) ||
            !to_array(a[0], "queries", DType::kFloat32, 2, Layout::kRefuseType, queries) ||
            !optional_arg(a[1], "k", p.k, to_size) ||
            !optional_arg(a[2], "nprobe", p.nprobe, to_size) ||
            !optional_arg(a[3], "adaptive", p.adaptive, to_bool) ||
            !optional_arg(a[4], "margin_lo", p.margin_lo, to_f32) ||
            !optional_arg(a[5], "margin_hi", p.margin_hi, to_f32) ||
            !optional_arg(a[6], "min_probes", p.min_probes, to_size) ||
            !optional_arg(a[7], "max_probes", p.max_probes, to_size) ||
            !optional_arg(a[8], "return_routing", routing, to_bool) ||
            !optional_arg(a[9], "num_threads", num_threads, to_size)) {
          return nullptr;
        }
        if (a[10] != nullptr && a[10] != Py_None) {
          if (!to_array(a[10], "allowed", DType::kUInt8, 1, Layout::kRefuseType, allowed)) {
            return nullptr;
          }
          if (allowed.rows != s.n()) {
            raise_value_error("allowed must hold one flag per item id: " + std::to_string(s.n()) +
                              " flags, got " + std::to_string(allowed.rows));
            return nullptr;
          }
          p.allowed = allowed.as<std::uint8_t>();
        }
        // As with the searcher: only the internally locked leaf cache changes, and `queries`
        // stays referenced by the view, so concurrent callers search at once.
        Result<SearchResult> r = without_interpreter_lock([&] {
          const WorkerLimit limit(num_threads);
          return s.search_batch(queries.as<float>(), queries.rows, queries.cols, p);
        });
        if (!r.is_ok()) return raise(r.error());
        return result_to_python(r.value(), routing);
      });
}

template <class F>
PyObject* read(PyObject* self, F&& get) {
  CollectionState& state = unbox<CollectionState>(self);
  return with_borrow<Access::kShared>(state.borrow, kName, *state.searcher,
                                      [&](const QovSearcher& s) { return get(s, state); });
}

PyObject* get_n(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) { return new_int(s.n()); });
}
PyObject* get_dim(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) { return new_int(s.dim()); });
}
PyObject* get_lazy(PyObject* self, void*) {
  return read(self,
              [](const QovSearcher& s, const CollectionState&) { return new_bool(s.lazy()); });
}
PyObject* get_scoring(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) {
    return new_string(s.scoring() == Scoring::kInt8 ? "int8" : "exact");
  });
}
PyObject* get_num_threads(PyObject* self, void*) {
  return read(self,
              [](const QovSearcher&, const CollectionState& c) { return new_int(c.num_threads); });
}
PyObject* get_verify(PyObject* self, void*) {
  return read(self,
              [](const QovSearcher& s, const CollectionState&) { return new_bool(s.verifies()); });
}
PyObject* get_cache_len(PyObject* self, void*) {
  return read(self,
              [](const QovSearcher& s, const CollectionState&) { return new_int(s.cache_len()); });
}

PyObject* get_unrouted_rows(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) {
    return new_int(s.unrouted_rows());
  });
}
PyObject* get_stored_rows(PyObject* self, void*) {
  return read(
      self, [](const QovSearcher& s, const CollectionState&) { return new_int(s.stored_rows()); });
}
PyObject* get_deleted_ids(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) {
    return new_array(s.deleted_ids());
  });
}

PyMethodDef methods[] = {
    {"open", QOV_FASTCALL(collection_open), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "open(path, lazy=False, cache_size=0, scoring='exact', num_threads=0, verify=False)\n--\n\n"
     "Open a .qov for search. scoring='int8' scores candidates on int8 codes of the rows\n"
     "and re-scores a short list exactly (eager only). num_threads=0 uses the pool's count.\n"
     "verify=True checks the file's checksums: the footer's at opening, each batch's when it\n"
     "is first read (a file without checksums is refused)."},
    {"search_batch", QOV_FASTCALL(collection_search_batch), METH_FASTCALL | METH_KEYWORDS,
     "search_batch($self, queries, k=10, nprobe=256, adaptive=False, margin_lo=0.01, "
     "margin_hi=0.1, min_probes=1, max_probes=5, return_routing=False, num_threads=..., "
     "allowed=None)\n--\n\n"
     "Top-k per query: (nq, dim) f32 -> (nq, k) i64 ids and f32 scores, padded with\n"
     "(-1, -inf), and the routing arrays (leaves_probed, candidates_scored, min_margin,\n"
     "effective_nprobe) or None. num_threads defaults to the object's count. allowed: one\n"
     "uint8 flag per item id; only items with a non-zero flag are scored and returned."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"n", get_n, nullptr, nullptr, nullptr},
    {"dim", get_dim, nullptr, nullptr, nullptr},
    {"lazy", get_lazy, nullptr, nullptr, nullptr},
    {"scoring", get_scoring, nullptr, nullptr, nullptr},
    {"num_threads", get_num_threads, nullptr, nullptr, nullptr},
    {"cache_len", get_cache_len, nullptr, nullptr, nullptr},
    {"verify", get_verify, nullptr,
     const_cast<char*>("Whether batches are checked against the file's checksums."), nullptr},
    {"unrouted_rows", get_unrouted_rows, nullptr,
     const_cast<char*>("Live rows no leaf names, scored exactly for every query."), nullptr},
    {"stored_rows", get_stored_rows, nullptr,
     const_cast<char*>("Rows the footer declares in base and overflow batches."), nullptr},
    {"deleted_ids", get_deleted_ids, nullptr,
     const_cast<char*>("Item ids recorded as deleted, ascending (uint32)."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The searcher behind qov_native.Collection.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<CollectionState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec type_spec = {"qov_native._collection.CollectionSearcher",
                         sizeof(Boxed<CollectionState>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// ---- The container as the searcher opens it ----------------------------------------------------

PyObject* footer_bytes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"footer_bytes", {"path"}, 1};
    std::array<PyObject*, 1> a;
    std::string path;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path)) return nullptr;
    Result<FooterBytes> located = read_footer_bytes(path);
    if (!located.is_ok()) return raise(located.error());
    const FooterBytes& at = located.value();
    Ref version = Ref::steal(new_int(at.format_version));
    Ref footer =
        Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(at.footer.data()),
                                             static_cast<Py_ssize_t>(at.footer.size())));
    Ref start = Ref::steal(new_int(at.data_start));
    if (!version || !footer || !start) return nullptr;
    return PyTuple_Pack(3, version.get(), footer.get(), start.get());
  });
}

PyObject* settle_journal_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"settle_journal", {"path"}, 1};
    std::array<PyObject*, 1> a;
    std::string path;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path)) return nullptr;
    const Status settled = settle_journal_at(path);
    return settled.is_ok() ? none() : raise(settled);
  });
}

PyMethodDef functions[] = {
    {"footer_bytes", QOV_FASTCALL(footer_bytes_fn), METH_FASTCALL | METH_KEYWORDS,
     "footer_bytes(path)\n--\n\n"
     "(format version, footer bytes, data start) of a container, located as opening locates\n"
     "them: under the shared lock, and for a QOV2 file a mutation left half changed, the footer\n"
     "from before that mutation, which its rollback journal holds."},
    {"settle_journal", QOV_FASTCALL(settle_journal_fn), METH_FASTCALL | METH_KEYWORDS,
     "settle_journal(path)\n--\n\n"
     "Under the container's exclusive lock, rolls back the unfinished mutation its rollback\n"
     "journal records, or removes a journal cut short or finished; as the next mutation would."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_collection",
                          "The searcher behind qov_native.Collection.",
                          0,
                          functions,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace qov::py

PyMODINIT_FUNC PyInit__collection(void) {
  using namespace qov::py;
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) return raise(s);
  if (!adopt_core_internal_error_type()) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module || !add_type(module.get(), &type_spec, g_type)) return nullptr;
  return module.release();
}
