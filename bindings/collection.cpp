// qov_native._collection: the searcher behind qov_native.Collection. It opens the same core
// searcher as PyQovSearcher, with a choice of candidate scoring and a worker count per object or
// per call, plus the two container steps the package's updates need besides PyQovFile: the footer
// as opening locates it and the settling of a rollback journal. Kept in its own extension module
// so that the _core module's registered surface stays as it is.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// Per-object payload of a CollectionSearcher. The borrow flag gates every access to the searcher,
// and num_threads is the worker count a search uses when the call gives none.
struct CollectionState {
  BorrowFlag borrow;
  // Owned by the boxed object. It is set once in collection_open and read through with_borrow by
  // every method and getter.
  std::unique_ptr<QovSearcher> searcher;
  std::size_t num_threads = 0;  // 0: the pool's own count
};

// Maps the scoring keyword to the enum by exact text match. Any other spelling, such as "INT8" or
// "Exact", raises ValueError and returns false, which makes the caller's parse chain stop.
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

// Static constructor exposed as CollectionSearcher.open. The trailing 1 in the signature marks
// only path as required. Each optional_arg leaves its default in place when the keyword is absent,
// so open("x.qov") opens eagerly with exact scoring, no cache, no verification and num_threads 0.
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
    // The chain short-circuits at the first failing conversion. That conversion has already set
    // the Python exception, so returning nullptr is enough.
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path) ||
        !optional_arg(a[1], "lazy", lazy, to_bool) ||
        !optional_arg(a[2], "cache_size", cache_size, to_size) ||
        !optional_arg(a[3], "scoring", scoring, to_scoring) ||
        !optional_arg(a[4], "num_threads", num_threads, to_size) ||
        !optional_arg(a[5], "verify", verify, to_bool)) {
      return nullptr;
    }
    // Every searcher opened here uses SearchScope::kEveryItem. Lazy mode, cache size, scoring and
    // verification are passed to the core as given.
    Result<std::unique_ptr<QovSearcher>> opened =
        QovSearcher::open(path, lazy, cache_size, scoring, SearchScope::kEveryItem, verify);
    if (!opened.is_ok()) return raise(opened.error());
    // num_threads is not passed to the core searcher. It stays in the binding state and is applied
    // per call through WorkerLimit. 0 keeps the pool's own count.
    return make_boxed(g_type, CollectionState{{}, std::move(opened.value()), num_threads});
  });
}

// (nq, k) indices and scores, and a tuple of the four routing arrays or None.
PyObject* result_to_python(const SearchResult& r, bool routing) {
  // Both matrices are (rows, k). Ref::steal takes their new references, so if the second
  // allocation fails, the first is released when the Refs go out of scope.
  const Ref indices = Ref::steal(new_matrix(r.indices.data(), r.rows, r.k));
  const Ref scores = Ref::steal(new_matrix(r.scores.data(), r.rows, r.k));
  if (!indices || !scores) return nullptr;
  // Starts as a borrowed None so the final tuple can be packed the same way whether or not routing
  // arrays were asked for.
  Ref stats = Ref::borrow(Py_None);
  if (routing) {
    const Ref parts[] = {
        Ref::steal(new_array(r.routing.leaves_probed)),
        Ref::steal(new_array(r.routing.candidates_scored)),
        Ref::steal(new_array(r.routing.min_margin)),
        Ref::steal(new_array(r.routing.effective_nprobe)),
    };
    // Any failed array allocation aborts the call. The Refs already built release their arrays on
    // return.
    for (const Ref& p : parts) {
      if (!p) return nullptr;
    }
    // The four routing arrays are packed in this fixed order: leaves probed, candidates scored,
    // minimum margin, effective nprobe. The search_batch docstring promises that order.
    stats =
        Ref::steal(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
    if (!stats) return nullptr;
  }
  // PyTuple_Pack takes its own references, so the Refs can drop theirs on return. The result is
  // always a 3-tuple: (indices, scores, routing tuple or None).
  return PyTuple_Pack(3, indices.get(), scores.get(), stats.get());
}

PyObject* collection_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  CollectionState& state = unbox<CollectionState>(self);
  // Runs the search under shared access to the borrow flag, so several search_batch calls on one
  // object can be in progress together.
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
        // Seeded from the object's stored count. An explicit num_threads argument replaces it for
        // this call only and leaves the object unchanged.
        std::size_t num_threads = state.num_threads;
        // queries must be a 2-D float32 array. Its rows give the query count and its cols the
        // dimension handed to the core.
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
        // Passing None and leaving allowed out both mean no filter, and p.allowed keeps its
        // default.
        if (a[10] != nullptr && a[10] != Py_None) {
          if (!to_array(a[10], "allowed", DType::kUInt8, 1, Layout::kRefuseType, allowed)) {
            return nullptr;
          }
          // The mask needs one flag per item id. For example, with n = 1000, a 999-element mask
          // raises "allowed must hold one flag per item id: 1000 flags, got 999".
          if (allowed.rows != s.n()) {
            raise_value_error("allowed must hold one flag per item id: " + std::to_string(s.n()) +
                              " flags, got " + std::to_string(allowed.rows));
            return nullptr;
          }
          // p.allowed points into the caller's array buffer. The ArrayView keeps that buffer
          // referenced until the call returns.
          p.allowed = allowed.as<std::uint8_t>();
        }
        // As with the searcher: only the internally locked leaf cache changes, and `queries`
        // stays referenced by the view, so concurrent callers search at once.
        Result<SearchResult> r = without_interpreter_lock([&] {
          // The limit is created inside the lambda, so it covers only this search and ends when
          // the lambda returns. With num_threads 0 it leaves the pool's count in effect.
          const WorkerLimit limit(num_threads);
          return s.search_batch(queries.as<float>(), queries.rows, queries.cols, p);
        });
        // The error is turned into a Python exception outside the lambda, after
        // without_interpreter_lock has returned.
        if (!r.is_ok()) return raise(r.error());
        return result_to_python(r.value(), routing);
      });
}

// Shared-access wrapper for all getters and batch readers. The callback receives both the searcher
// and the binding state, because num_threads lives only in the state.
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
  // Reports the stored value as is. A 0 stays 0 and is not resolved to the pool's actual worker
  // count.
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

// ---- The snapshot the searcher opened
// ------------------------------------------------------------

// The footer's field layers: (name, [(field name, Arrow type), ...], batch count) each.
PyObject* get_field_layers(PyObject* self, void*) {
  // Builds a list of (name, [(field, Arrow type), ...], batch count) tuples, one per field layer,
  // in footer order.
  return read(self, [](const QovSearcher& s, const CollectionState&) -> PyObject* {
    const std::vector<FieldLayer>& layers = s.file().field_layers;
    // The list is created at full length and filled with PyList_SET_ITEM. Slots still empty after
    // an early return are NULL, which list deallocation tolerates, so the Ref can drop a partly
    // filled list.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(layers.size())));
    if (!list) return nullptr;
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const FieldLayer& layer = layers[l];
      Ref fields = Ref::steal(PyList_New(static_cast<Py_ssize_t>(layer.fields.size())));
      if (!fields) return nullptr;
      for (std::size_t i = 0; i < layer.fields.size(); ++i) {
        const Ref name = Ref::steal(new_string(layer.fields[i].name));
        const Ref type = Ref::steal(new_string(layer.fields[i].arrow_type));
        if (!name || !type) return nullptr;
        PyObject* pair = PyTuple_Pack(2, name.get(), type.get());
        if (pair == nullptr) return nullptr;
        // PyList_SET_ITEM steals pair's reference, which is why pair is a raw pointer and not a
        // Ref.
        PyList_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), pair);
      }
      const Ref name = Ref::steal(new_string(layer.name));
      // Counts the layer's batches, not its rows.
      const Ref count = Ref::steal(new_int(layer.batches.size()));
      if (!name || !count) return nullptr;
      PyObject* entry = PyTuple_Pack(3, name.get(), fields.get(), count.get());
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(l), entry);
    }
    // Ownership of the finished list passes to the caller.
    return list.release();
  });
}
PyObject* get_num_base_batches(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) {
    return new_int(s.file().base_batches.size());
  });
}
PyObject* get_num_overflow_batches(PyObject* self, void*) {
  return read(self, [](const QovSearcher& s, const CollectionState&) {
    return new_int(s.file().overflow_batches.size());
  });
}

// A batch's bytes copied out of the searcher's mapping, or the error that refused the range.
PyObject* mapped_bytes(const QovSearcher& s, const BatchLocation& loc) {
  // The searcher may refuse the batch's range. Its error becomes the Python exception, and nothing
  // is copied.
  Result<std::span<const std::uint8_t>> bytes = s.mapped_batch(loc);
  if (!bytes.is_ok()) return raise(bytes.error());
  // The bytes are copied before release_mapped is called, so the returned object does not depend
  // on the mapping. release_mapped runs even if the copy failed, so the release always matches the
  // mapping.
  PyObject* copy = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.value().data()),
                                             static_cast<Py_ssize_t>(bytes.value().size()));
  s.release_mapped(bytes.value().size());
  return copy;
}

// Always returns nullptr so callers can return its result directly. For example,
// index_error("batch_idx", 5, 3, "base batches") raises "batch_idx 5 out of range: the file has 3
// base batches".
PyObject* index_error(const char* what, std::size_t idx, std::size_t count, const char* unit) {
  PyErr_Format(PyExc_IndexError, "%s %zu out of range: the file has %zu %s", what, idx, count,
               unit);
  return nullptr;
}

// The pointer-to-member template parameter picks which batch list of the opened file to read. One
// body serves both the base and the overflow readers.
template <std::vector<BatchLocation> QovFile::* List>
PyObject* read_item_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* method, const char* unit) {
  return read(self, [&](const QovSearcher& s, const CollectionState&) -> PyObject* {
    // Not static constexpr like the other signatures, because the method name arrives as a runtime
    // argument that differs per caller.
    const Signature<1> sig{method, {"batch_idx"}, 1};
    std::array<PyObject*, 1> a;
    std::size_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "batch_idx", idx)) return nullptr;
    const std::vector<BatchLocation>& batches = s.file().*List;
    // The index is checked against the list's length before indexing, so an index equal to the
    // count is refused.
    if (idx >= batches.size()) return index_error("batch_idx", idx, batches.size(), unit);
    return mapped_bytes(s, batches[idx]);
  });
}

PyObject* collection_read_base_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return read_item_batch<&QovFile::base_batches>(self, args, nargs, kwnames, "read_base_batch",
                                                 "base batches");
}
PyObject* collection_read_overflow_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return read_item_batch<&QovFile::overflow_batches>(self, args, nargs, kwnames,
                                                     "read_overflow_batch", "overflow batches");
}
PyObject* collection_read_field_layer_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return read(self, [&](const QovSearcher& s, const CollectionState&) -> PyObject* {
    // Both arguments are required, as the trailing 2 shows.
    static constexpr Signature<2> sig{"read_field_layer_batch", {"layer_idx", "batch_idx"}, 2};
    std::array<PyObject*, 2> a;
    std::size_t layer = 0;
    std::size_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "layer_idx", layer) ||
        !to_size(a[1], "batch_idx", idx)) {
      return nullptr;
    }
    const std::vector<FieldLayer>& layers = s.file().field_layers;
    if (layer >= layers.size()) {
      return index_error("layer_idx", layer, layers.size(), "field layers");
    }
    // Checked against the chosen layer's own batch count, which can differ between layers. That is
    // why this message names the layer instead of using index_error.
    if (idx >= layers[layer].batches.size()) {
      PyErr_Format(PyExc_IndexError, "batch_idx %zu out of range: field layer %zu has %zu batches",
                   idx, layer, layers[layer].batches.size());
      return nullptr;
    }
    return mapped_bytes(s, layers[layer].batches[idx]);
  });
}

// open is METH_STATIC, so it is called on the type. The other entries need an instance, which only
// open can produce.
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
    {"read_base_batch", QOV_FASTCALL(collection_read_base_batch), METH_FASTCALL | METH_KEYWORDS,
     "read_base_batch($self, batch_idx)\n--\n\n"
     "A base batch's raw Arrow IPC bytes, as the file held them when it was opened."},
    {"read_overflow_batch", QOV_FASTCALL(collection_read_overflow_batch),
     METH_FASTCALL | METH_KEYWORDS,
     "read_overflow_batch($self, batch_idx)\n--\n\n"
     "An overflow batch's raw Arrow IPC bytes, as the file held them when it was opened."},
    {"read_field_layer_batch", QOV_FASTCALL(collection_read_field_layer_batch),
     METH_FASTCALL | METH_KEYWORDS,
     "read_field_layer_batch($self, layer_idx, batch_idx)\n--\n\n"
     "A field-layer batch's raw Arrow IPC bytes, as the file held them when it was opened."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so all attributes are read-only from Python.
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
    {"num_base_batches", get_num_base_batches, nullptr,
     const_cast<char*>("Base batches the footer names."), nullptr},
    {"num_overflow_batches", get_num_overflow_batches, nullptr,
     const_cast<char*>("Overflow batches the footer names."), nullptr},
    {"field_layers", get_field_layers, nullptr,
     const_cast<char*>("The footer's field layers: (name, [(field, Arrow type), ...], batches)."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The searcher behind qov_native.Collection.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<CollectionState>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION blocks calling the type directly, so collection_open is the only way to
// get a CollectionSearcher with a searcher set.
PyType_Spec type_spec = {"qov_native._collection.CollectionSearcher",
                         sizeof(Boxed<CollectionState>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// ---- The container as the searcher opens it ----------------------------------------------------

PyObject* footer_bytes_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Works from a path alone, without an open searcher. It returns a 5-tuple: (format version,
  // footer bytes, data start, data end, size).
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
    Ref end = Ref::steal(new_int(at.data_end));
    Ref size = Ref::steal(new_int(at.size));
    // If any of the five conversions failed, the call returns nullptr, and the Refs release
    // whichever objects were built.
    if (!version || !footer || !start || !end || !size) return nullptr;
    return PyTuple_Pack(5, version.get(), footer.get(), start.get(), end.get(), size.get());
  });
}

PyObject* settle_journal_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"settle_journal", {"path"}, 1};
    std::array<PyObject*, 1> a;
    std::string path;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path)) return nullptr;
    // Settles the journal at the given path. On success it returns None; on failure the status
    // becomes the Python exception.
    const Status settled = settle_journal_at(path);
    return settled.is_ok() ? none() : raise(settled);
  });
}

PyMethodDef functions[] = {
    {"footer_bytes", QOV_FASTCALL(footer_bytes_fn), METH_FASTCALL | METH_KEYWORDS,
     "footer_bytes(path)\n--\n\n"
     "(format version, footer bytes, data start, data end, length) of a container, located as\n"
     "opening locates them: under the shared lock, and for a QOV2 file a mutation left half\n"
     "changed, from before that mutation, whose rollback journal holds its footer. Data end is\n"
     "where a QOV2 footer starts (a QOV1/QOV3 file's length)."},
    {"settle_journal", QOV_FASTCALL(settle_journal_fn), METH_FASTCALL | METH_KEYWORDS,
     "settle_journal(path)\n--\n\n"
     "Under the container's exclusive lock, rolls back the unfinished mutation its rollback\n"
     "journal records, or removes a journal cut short or finished; as the next mutation would."},
    {nullptr, nullptr, 0, nullptr},
};

// The module keeps no per-module state (size 0). The type is added by PyInit__collection, not
// through the module definition.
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
  // The kernel request is checked before the module is created. An unusable kernel selection makes
  // the import fail with that status instead of producing a module.
  if (const qov::Status s = qov::check_kernel_request(); !s.is_ok()) return raise(s);
  if (!adopt_core_internal_error_type()) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  // add_type fills g_type, which collection_open needs. On failure the Ref drops the half-built
  // module, and the import fails.
  if (!module || !add_type(module.get(), &type_spec, g_type)) return nullptr;
  return module.release();
}
