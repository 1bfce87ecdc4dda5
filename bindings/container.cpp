/*
 * Exposes an on-disk QOV container to Python as a heap type whose instances can only be made
 * through the static open method. Each instance owns a heap-allocated QovFile and a BorrowFlag:
 * getters, repr and reads take a shared borrow, while appends, metadata updates, tree updates and
 * compaction take an exclusive borrow. Each method parses its arguments through a Signature into a
 * fixed array and converts them to C++ values. It then calls the matching QovFile member and maps
 * the Status or Result back to None, bytes or a raised exception. add_qov_file hands
 * g_qov_file_type to add_type, and open allocates through that pointer, so the module must
 * register the type before open is called.
 */
#include "bindings/container.hpp"

#include <memory>

#include "bindings/support/py_types.hpp"
#include "core/container/qov_file.hpp"

namespace qov::py {
namespace {

// Type name handed to every with_borrow call together with the instance's borrow flag.
constexpr const char* kQovFileName = "PyQovFile";

// Stays null until add_qov_file registers the type; open dereferences it without a check.
PyTypeObject* g_qov_file_type = nullptr;

// Instance layout; sizeof(QovFileObject) is the basic size in qov_file_spec. file is owned by the
// instance: it is set only in open and deleted only in dealloc.
struct QovFileObject {
  PyObject_HEAD
  BorrowFlag borrow;
  QovFile* file;
};

QovFileObject* as_qov_file(PyObject* self) {
  return reinterpret_cast<QovFileObject*>(self);
}

// Runs body on the wrapped QovFile under a shared borrow and returns its result; it dereferences
// file, which open sets before the object ever reaches Python.
template <class F>
PyObject* with_shared(PyObject* self, F&& body) {
  QovFileObject* obj = as_qov_file(self);
  return with_borrow<Access::kShared>(obj->borrow, kQovFileName, *obj->file, body);
}

// Same as with_shared but with an exclusive borrow, so body receives a mutable QovFile.
template <class F>
PyObject* with_exclusive(PyObject* self, F&& body) {
  QovFileObject* obj = as_qov_file(self);
  return with_borrow<Access::kExclusive>(obj->borrow, kQovFileName, *obj->file, body);
}

// Maps a successful Status to None and any other Status to the result of raise.
PyObject* status_to_none(const Status& s) {
  return s.is_ok() ? none() : raise(s);
}

PyObject* bytes_result(const Result<Bytes>& r) {
  if (!r.is_ok()) return raise(r.error());
  const Bytes& b = r.value();
  // Copies the result bytes into a new Python bytes object; the size is narrowed to Py_ssize_t as
  // the C API requires.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

// Sets an IndexError and always returns nullptr, so callers can return it directly; e.g.
// ("batch_idx", 5, 3, "base batches") reads "batch_idx 5 out of range: the file has 3 base
// batches".
PyObject* index_error(const char* what, std::size_t idx, std::size_t count, const char* unit) {
  PyErr_Format(PyExc_IndexError, "%s %zu out of range: the file has %zu %s", what, idx, count,
               unit);
  return nullptr;
}

// ---- Argument conversion ---------------------------------------------------------------------

// A list of byte strings (bytes, bytearray or any contiguous buffer), held for the call.
class ByteList {
 public:
  ByteList() = default;
  // Copying is deleted because each acquired Py_buffer must be released exactly once, by the
  // destructor.
  ByteList(const ByteList&) = delete;
  ByteList& operator=(const ByteList&) = delete;
  // Releases only the buffers pushed so far, so a convert that failed partway still cleans up
  // correctly.
  ~ByteList() {
    for (Py_buffer& b : buffers_) PyBuffer_Release(&b);
  }

  // The views point into buffers that stay held until this ByteList is destroyed, so they must not
  // be used after it goes out of scope. seq_ keeps the sequence copy and its items alive for the
  // same span.
  bool convert(PyObject* o, const char* name) {
    seq_ = sequence_copy(o, name, "a list of bytes");
    if (!seq_) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq_.get());
    buffers_.reserve(static_cast<std::size_t>(n));
    views_.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq_.get(), i);
      Py_buffer view;
      // str is rejected up front even though it is a sequence of characters; anything without a
      // simple contiguous buffer fails here too.
      if (PyUnicode_Check(item) || PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) != 0) {
        // Drops any error left by PyObject_GetBuffer so the TypeError can name the bad item, e.g.
        // "argument 'batch_data': item 2: expected bytes, got int".
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected bytes, got %s", name, i,
                     Py_TYPE(item)->tp_name);
        return false;
      }
      // The buffer is recorded only after it was acquired, which keeps the destructor from
      // releasing a view that was never obtained.
      buffers_.push_back(view);
      views_.emplace_back(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    }
    return true;
  }
  const std::vector<ByteView>& views() const { return views_; }

 private:
  Ref seq_;
  std::vector<Py_buffer> buffers_;
  std::vector<ByteView> views_;
};

// out is resized to the list length before conversion; if an item fails, out is left partly filled
// and the caller must discard it.
bool to_u32_list(PyObject* o, const char* name, std::vector<std::uint32_t>& out) {
  Ref seq = sequence_copy(o, name, "a list of ints");
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!to_u32(PySequence_Fast_GET_ITEM(seq.get(), i), name, out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

// Accepts dict and its subclasses only; pairs are appended to out in dict iteration order, without
// clearing it first. A failed key or value leaves the earlier pairs in out.
bool to_string_pairs(PyObject* o, const char* name,
                     std::vector<std::pair<std::string, std::string>>& out) {
  if (!PyDict_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a dict of str to str, got %s", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k;
    std::string v;
    if (!to_string(key, name, k) || !to_string(value, name, v)) return false;
    out.emplace_back(std::move(k), std::move(v));
  }
  return true;
}

// ---- Opening and lifetime --------------------------------------------------------------------

PyObject* qov_file_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Signature<1> sig{"open", {"path"}, 1};
    std::array<PyObject*, 1> a;
    std::string path;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "path", path)) return nullptr;
    Result<QovFile> opened = QovFile::open(path);
    if (!opened.is_ok()) return raise(opened.error());
    // The unique_ptr frees the opened file if tp_alloc fails; ownership passes to the object only
    // once allocation has succeeded.
    auto record = std::make_unique<QovFile>(std::move(opened.value()));
    PyObject* self = g_qov_file_type->tp_alloc(g_qov_file_type, 0);
    if (self == nullptr) return nullptr;
    // Sets the borrow flag explicitly before the object is handed back to Python.
    as_qov_file(self)->borrow = BorrowFlag{};
    as_qov_file(self)->file = record.release();
    return self;
  });
}

// The type is read before tp_free because self is invalid afterward; the final Py_DECREF drops the
// reference each heap-type instance holds on its type.
void qov_file_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_qov_file(self)->file;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* qov_file_repr(PyObject* self) {
  return with_shared(self, [](const QovFile& f) -> PyObject* {
    // Builds e.g. "QovFile(path='a.qov', items=10, dim=4, base_batches=2, overflow=1, layers=0)"
    // from the current counts.
    return new_string("QovFile(path='" + f.path + "', items=" + std::to_string(f.total_items) +
                      ", dim=" + std::to_string(f.embedding_dim) +
                      ", base_batches=" + std::to_string(f.base_batches.size()) +
                      ", overflow=" + std::to_string(f.overflow_batches.size()) +
                      ", layers=" + std::to_string(f.field_layers.size()) + ")");
  });
}

// ---- Properties --------------------------------------------------------------------------------

template <class F>
PyObject* property(PyObject* self, F&& body) {
  // Every getter goes through a shared borrow, so reading an attribute is refused just as a read
  // would be while an exclusive borrow is held.
  return with_shared(self, std::forward<F>(body));
}

PyObject* get_format_version(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.format_version); });
}
PyObject* get_total_items(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.total_items); });
}
PyObject* get_embedding_dim(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.embedding_dim); });
}
PyObject* get_num_base_batches(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.base_batches.size()); });
}
PyObject* get_num_overflow_batches(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.overflow_batches.size()); });
}
PyObject* get_num_field_layers(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_int(f.field_layers.size()); });
}
PyObject* get_field_layer_names(PyObject* self, void*) {
  return property(self, [](const QovFile& f) -> PyObject* {
    // The Ref owns the list, so an early return after a failed name string frees it;
    // PyList_SET_ITEM steals name, so it needs no release here.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(f.field_layers.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < f.field_layers.size(); ++i) {
      PyObject* name = new_string(f.field_layers[i].name);
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list.release();
  });
}
PyObject* get_metadata(PyObject* self, void*) {
  return property(self, [](const QovFile& f) -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [key, value] : f.metadata) {
      Ref k = Ref::steal(new_string(key));
      Ref v = Ref::steal(new_string(value));
      // PyDict_SetItem does not steal, so k and v drop their own references at the end of each
      // iteration; a later equal key overwrites an earlier one.
      if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}
PyObject* get_fragmentation(PyObject* self, void*) {
  // The ratio is computed by QovFile::fragmentation and only boxed as a float here.
  return property(self, [](const QovFile& f) { return new_float(f.fragmentation()); });
}
PyObject* get_path(PyObject* self, void*) {
  return property(self, [](const QovFile& f) { return new_string(f.path); });
}

// ---- Reading -----------------------------------------------------------------------------------

// Reads hold a shared borrow, so no mutation of the same object can start meanwhile, and read the
// file without the interpreter lock: other threads run while the bytes come in.

PyObject* qov_file_read_base_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return with_shared(self, [&](const QovFile& f) -> PyObject* {
    static constexpr Signature<1> sig{"read_base_batch", {"batch_idx"}, 1};
    std::array<PyObject*, 1> a;
    std::size_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "batch_idx", idx)) return nullptr;
    // The range check runs while the interpreter lock is still held, so the IndexError can be
    // raised and read_base_batch only ever sees an in-range index; e.g. with 3 base batches, index
    // 3 fails here.
    if (idx >= f.base_batches.size()) {
      return index_error("batch_idx", idx, f.base_batches.size(), "base batches");
    }
    // The read runs with the lock released; bytes_result runs after without_interpreter_lock has
    // returned.
    return bytes_result(without_interpreter_lock([&] { return f.read_base_batch(idx); }));
  });
}

PyObject* qov_file_read_overflow_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return with_shared(self, [&](const QovFile& f) -> PyObject* {
    static constexpr Signature<1> sig{"read_overflow_batch", {"batch_idx"}, 1};
    std::array<PyObject*, 1> a;
    std::size_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "batch_idx", idx)) return nullptr;
    // Same pattern as read_base_batch, checked against the overflow batch count.
    if (idx >= f.overflow_batches.size()) {
      return index_error("batch_idx", idx, f.overflow_batches.size(), "overflow batches");
    }
    return bytes_result(without_interpreter_lock([&] { return f.read_overflow_batch(idx); }));
  });
}

PyObject* qov_file_read_field_layer_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return with_shared(self, [&](const QovFile& f) -> PyObject* {
    static constexpr Signature<2> sig{"read_field_layer_batch", {"layer_idx", "batch_idx"}, 2};
    std::array<PyObject*, 2> a;
    std::size_t layer = 0;
    std::size_t idx = 0;
    if (!parse(sig, args, nargs, kwnames, a) || !to_size(a[0], "layer_idx", layer) ||
        !to_size(a[1], "batch_idx", idx)) {
      return nullptr;
    }
    // The layer index is checked first because the batch check below indexes field_layers[layer].
    if (layer >= f.field_layers.size()) {
      return index_error("layer_idx", layer, f.field_layers.size(), "field layers");
    }
    // Each layer has its own batch count, so e.g. batch 4 of a layer with 4 batches fails with a
    // message naming that layer.
    if (idx >= f.field_layers[layer].batches.size()) {
      PyErr_Format(PyExc_IndexError, "batch_idx %zu out of range: field layer %zu has %zu batches",
                   idx, layer, f.field_layers[layer].batches.size());
      return nullptr;
    }
    return bytes_result(
        without_interpreter_lock([&] { return f.read_field_layer_batch(layer, idx); }));
  });
}

// ---- Mutations ---------------------------------------------------------------------------------

PyObject* qov_file_append_items(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return with_exclusive(self, [&](QovFile& f) -> PyObject* {
    static constexpr Signature<2> sig{"append_items", {"batch_data", "num_rows"}, 2};
    std::array<PyObject*, 2> a;
    // batches is declared before parsing so its buffers stay held until append_items has returned,
    // since views() only borrows them.
    ByteList batches;
    std::vector<std::uint32_t> rows;
    if (!parse(sig, args, nargs, kwnames, a) || !batches.convert(a[0], "batch_data") ||
        !to_u32_list(a[1], "num_rows", rows)) {
      return nullptr;
    }
    // Batches and row counts go in as two separate lists; whether their lengths match is up to
    // QovFile::append_items.
    return status_to_none(f.append_items(batches.views(), rows));
  });
}

PyObject* qov_file_append_field_layer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return with_exclusive(self, [&](QovFile& f) -> PyObject* {
    static constexpr Signature<4> sig{
        "append_field_layer", {"name", "field_name", "arrow_type", "batch_data"}, 4};
    std::array<PyObject*, 4> a;
    std::string name;
    FieldDescriptor field;
    ByteList batches;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string(a[0], "name", name) ||
        !to_string(a[1], "field_name", field.name) ||
        !to_string(a[2], "arrow_type", field.arrow_type) || !batches.convert(a[3], "batch_data")) {
      return nullptr;
    }
    // The single field parsed from the arguments is passed as a one-element descriptor list.
    return status_to_none(f.append_field_layer(name, {field}, batches.views()));
  });
}

PyObject* qov_file_update_metadata(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return with_exclusive(self, [&](QovFile& f) -> PyObject* {
    static constexpr Signature<1> sig{"update_metadata", {"updates"}, 1};
    std::array<PyObject*, 1> a;
    std::vector<std::pair<std::string, std::string>> updates;
    if (!parse(sig, args, nargs, kwnames, a) || !to_string_pairs(a[0], "updates", updates)) {
      return nullptr;
    }
    return status_to_none(f.update_metadata(updates));
  });
}

// METH_NOARGS, so the second argument is unused.
PyObject* qov_file_update_tree(PyObject* self, PyObject*) {
  return with_exclusive(self, [](QovFile& f) { return status_to_none(f.update_tree()); });
}

PyObject* qov_file_compact(PyObject* self, PyObject*) {
  return with_exclusive(self, [](QovFile& f) { return status_to_none(f.compact()); });
}

// The "name(...)\n--\n\n" prefix in each docstring supplies the text signature shown by Python's
// introspection; open is the only METH_STATIC entry because no instance exists yet.
PyMethodDef qov_file_methods[] = {
    {"open", QOV_FASTCALL(qov_file_open), METH_STATIC | METH_FASTCALL | METH_KEYWORDS,
     "open(path)\n--\n\nOpen an existing QOV file (QOV1, QOV2, or QOV3)."},
    {"read_base_batch", QOV_FASTCALL(qov_file_read_base_batch), METH_FASTCALL | METH_KEYWORDS,
     "read_base_batch($self, batch_idx)\n--\n\nRead a base batch's raw Arrow IPC bytes."},
    {"read_overflow_batch", QOV_FASTCALL(qov_file_read_overflow_batch),
     METH_FASTCALL | METH_KEYWORDS,
     "read_overflow_batch($self, batch_idx)\n--\n\nRead an overflow batch's raw Arrow IPC bytes."},
    {"read_field_layer_batch", QOV_FASTCALL(qov_file_read_field_layer_batch),
     METH_FASTCALL | METH_KEYWORDS,
     "read_field_layer_batch($self, layer_idx, batch_idx)\n--\n\n"
     "Read a field layer batch's raw Arrow IPC bytes."},
    {"append_items", QOV_FASTCALL(qov_file_append_items), METH_FASTCALL | METH_KEYWORDS,
     "append_items($self, batch_data, num_rows)\n--\n\n"
     "Append overflow item batches.\n\n"
     "Args:\n"
     "    batch_data: List of raw Arrow IPC bytes\n"
     "    num_rows: List of row counts for each batch"},
    {"append_field_layer", QOV_FASTCALL(qov_file_append_field_layer), METH_FASTCALL | METH_KEYWORDS,
     "append_field_layer($self, name, field_name, arrow_type, batch_data)\n--\n\n"
     "Append a field layer with raw Arrow IPC batch bytes.\n\n"
     "Args:\n"
     "    name: Layer name (e.g., \"community_id\")\n"
     "    field_name: Field name within the layer\n"
     "    arrow_type: Arrow type string (e.g., \"int32\", \"float32\")\n"
     "    batch_data: List of bytes objects, one per batch"},
    {"update_metadata", QOV_FASTCALL(qov_file_update_metadata), METH_FASTCALL | METH_KEYWORDS,
     "update_metadata($self, updates)\n--\n\nUpdate metadata key-value pairs."},
    {"update_tree", qov_file_update_tree, METH_NOARGS,
     "update_tree($self)\n--\n\nRewrite the footer after tree mutations."},
    {"compact", qov_file_compact, METH_NOARGS,
     "compact($self)\n--\n\n"
     "Compact the file: merge overflow batches into base batches.\n"
     "Full rewrite \u2014 use when fragmentation is high."},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so all attributes are read-only from Python.
PyGetSetDef qov_file_getset[] = {
    {"format_version", get_format_version, nullptr,
     "File format version: 1, 2, or 3. Mutations require 2.", nullptr},
    {"total_items", get_total_items, nullptr, "Total items in the file.", nullptr},
    {"embedding_dim", get_embedding_dim, nullptr, "Embedding dimension.", nullptr},
    {"num_base_batches", get_num_base_batches, nullptr, "Number of base batches.", nullptr},
    {"num_overflow_batches", get_num_overflow_batches, nullptr, "Number of overflow batches.",
     nullptr},
    {"num_field_layers", get_num_field_layers, nullptr, "Number of field layers.", nullptr},
    {"field_layer_names", get_field_layer_names, nullptr, "Field layer names.", nullptr},
    {"metadata", get_metadata, nullptr, "Metadata as a Python dict.", nullptr},
    {"fragmentation", get_fragmentation, nullptr,
     "Fragmentation ratio (overflow_items / total_items).", nullptr},
    {"path", get_path, nullptr, "File path.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot table handed to the type spec; dealloc and repr are cast to void* as PyType_Slot requires.
PyType_Slot qov_file_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for QovFile. QOV2 opens read-write; QOV1/QOV3 "
                                  "open read-only\n(append/update/compact raise on them).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(qov_file_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(qov_file_repr)},
    {Py_tp_methods, qov_file_methods},
    {Py_tp_getset, qov_file_getset},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling PyQovFile() fail, which is why open allocates
// through tp_alloc itself.
PyType_Spec qov_file_spec = {"qov_native._core.PyQovFile", sizeof(QovFileObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             qov_file_slots};

}  // namespace

// Must run before any call to open, which allocates through the type pointer stored here.
bool add_qov_file(PyObject* module) {
  return add_type(module, &qov_file_spec, g_qov_file_type);
}

}  // namespace qov::py
