// qov_native._testing: container mutations run under an injected write fault, for the
// crash-safety tests. The fault lives in this module's own copy of the container core, so the
// mutations run here, through the same core operations the extension module calls.
#include <cerrno>
#include <string>
#include <vector>

#include "bindings/support/py_support.hpp"
#include "bindings/testing/container_faults.hpp"
#include "core/container/qov_file.hpp"
#include "core/container/write_faults.hpp"

namespace qov::py {
namespace {

#define QOV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

bool to_bytes_list(PyObject* o, const char* name, std::vector<ByteView>& out) {
  Ref seq = sequence_copy(o, name, "a list of bytes");
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyBytes_Check(item)) {
      PyErr_Format(PyExc_TypeError, "%s: item %zd is not bytes", name, i);
      return false;
    }
    // The items stay alive: the caller's argument tuple holds the list, the list the items.
    out.emplace_back(PyBytes_AS_STRING(item), static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
  }
  return true;
}

// Runs `operation` with `args` on a freshly opened record of `path`, the fault armed around the
// opening too (which writes only when it rolls back a journal) and the operation itself.
bool run_mutation(const std::string& path, const std::string& operation, PyObject* args,
                  const WriteFault& fault, Status& status) {
  arm_write_fault(fault);
  Result<QovFile> opened = QovFile::open(path);
  if (!opened.is_ok()) {
    status = opened.error();
    return true;
  }
  QovFile& f = opened.value();
  Ref list = sequence_copy(args, "args", "a sequence of arguments");
  if (!list) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
  PyObject** a = PySequence_Fast_ITEMS(list.get());
  auto arity = [&](Py_ssize_t want) {
    if (n == want) return true;
    PyErr_Format(PyExc_TypeError, "%s takes %zd arguments", operation.c_str(), want);
    return false;
  };
  std::vector<ByteView> batches;
  if (operation == "append_items") {
    std::vector<std::uint64_t> rows;
    if (!arity(2) || !to_bytes_list(a[0], "batch_data", batches) ||
        !to_u64_list(a[1], "num_rows", rows)) {
      return false;
    }
    std::vector<std::uint32_t> rows32(rows.begin(), rows.end());
    status = f.append_items(batches, rows32);
  } else if (operation == "append_field_layer") {
    std::string name;
    FieldDescriptor field;
    if (!arity(4) || !to_string(a[0], "name", name) || !to_string(a[1], "field_name", field.name) ||
        !to_string(a[2], "arrow_type", field.arrow_type) ||
        !to_bytes_list(a[3], "batch_data", batches)) {
      return false;
    }
    status = f.append_field_layer(name, {field}, batches);
  } else if (operation == "update_metadata") {
    if (!arity(1) || !PyDict_Check(a[0])) {
      PyErr_SetString(PyExc_TypeError, "update_metadata takes one dict");
      return false;
    }
    std::vector<std::pair<std::string, std::string>> updates;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(a[0], &pos, &key, &value)) {
      std::string k;
      std::string v;
      if (!to_string(key, "updates", k) || !to_string(value, "updates", v)) return false;
      updates.emplace_back(std::move(k), std::move(v));
    }
    status = f.update_metadata(updates);
  } else if (operation == "update_tree" && arity(0)) {
    status = f.update_tree();
  } else if (operation == "compact" && arity(0)) {
    status = f.compact();
  } else {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ValueError, "unknown operation %s", operation.c_str());
    return false;
  }
  disarm_write_fault();
  return true;
}

PyObject* mutate_with_write_fault_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  static constexpr Signature<6> sig{"mutate_with_write_fault",
                                    {"path", "operation", "args", "fail_after", "action", "sticky"},
                                    3};
  std::array<PyObject*, 6> a;
  std::string path;
  std::string operation;
  std::string action = "eio";
  bool sticky = false;
  WriteFault fault;
  if (!parse(sig, args, nargs, kw, a) || !to_string(a[0], "path", path) ||
      !to_string(a[1], "operation", operation) ||
      !optional_arg(a[4], "action", action, to_string) ||
      !optional_arg(a[5], "sticky", sticky, to_bool)) {
    return nullptr;
  }
  if (a[3] != nullptr && a[3] != Py_None && !to_u64(a[3], "fail_after", fault.budget)) {
    return nullptr;
  }
  fault.sticky = sticky;
  if (action == "kill") {
    fault.action = FaultAction::kKill;
  } else if (action == "enospc" || action == "eio") {
    fault.error_code = action == "enospc" ? ENOSPC : EIO;
  } else {
    PyErr_Format(PyExc_ValueError, "action must be kill, enospc or eio, not %s", action.c_str());
    return nullptr;
  }
  Status status;
  const bool ran = run_mutation(path, operation, a[2], fault, status);
  disarm_write_fault();
  if (!ran) return nullptr;
  const std::vector<std::uint64_t> log = write_fault_log();
  Ref ends = Ref::steal(PyList_New(static_cast<Py_ssize_t>(log.size())));
  if (!ends) return nullptr;
  for (std::size_t i = 0; i < log.size(); ++i) {
    PyList_SET_ITEM(ends.get(), static_cast<Py_ssize_t>(i), new_int(log[i]));
  }
  Ref message =
      Ref::steal(status.is_ok() ? Py_NewRef(Py_None) : new_string(status.error().message));
  if (!message) return nullptr;
  return PyTuple_Pack(2, message.get(), ends.get());
}

PyMethodDef container_fault_methods[] = {
    {"mutate_with_write_fault", QOV_FASTCALL(mutate_with_write_fault_fn),
     METH_FASTCALL | METH_KEYWORDS,
     "mutate_with_write_fault(path, operation, args, fail_after=None, action='eio', "
     "sticky=False)\n--\n\n"
     "Opens a container and runs one mutation with the container's writes failing once\n"
     "fail_after bytes are written, opening's own included (None: never). action 'kill' kills the "
     "process there;\n"
     "'enospc' and 'eio' fail the write with that error, and with sticky every later write,\n"
     "truncation and flush too. Returns (error message or None, the running byte total at\n"
     "the end of every write call)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_container_fault_functions(PyObject* module) {
  return PyModule_AddFunctions(module, container_fault_methods) == 0;
}

}  // namespace qov::py
