// qov_native._testing: container mutations run under an injected I/O fault (a write budget, or
// the n-th flush or rename), for the crash-safety tests. The fault lives in this module's own copy
// of the container core, so the mutations run here, through the same core operations the extension
// module calls.
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "bindings/support/py_support.hpp"
#include "bindings/testing/container_faults.hpp"
#include "core/container/qov_file.hpp"
#include "core/container/write_faults.hpp"

namespace qov::py {
namespace {

#define QOV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Builds views straight into each bytes object's buffer, with no copy. Only exact bytes objects or
// their subclasses pass, so a bytearray item fails and the TypeError names its index, e.g.
// "batch_data: item 2 is not bytes".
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
// opening too (which never writes) and the operation itself.
bool run_mutation(const std::string& path, const std::string& operation, PyObject* args,
                  const InjectedFault& fault, Status& status) {
  // The fault is armed before the open, so the open's own flushes and renames count toward `at`
  // and show up in the fault log.
  arm_fault(fault);
  Result<QovFile> opened = QovFile::open(path);
  // A core failure, including one the fault itself caused, is a result to report rather than a
  // Python error, so it goes into `status` and the function returns true.
  if (!opened.is_ok()) {
    status = opened.error();
    return true;
  }
  QovFile& f = opened.value();
  // The arguments are converted only after the open. A conversion error returns false with the
  // fault still armed; the caller disarms it on every path.
  Ref list = sequence_copy(args, "args", "a sequence of arguments");
  if (!list) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
  PyObject** a = PySequence_Fast_ITEMS(list.get());
  // Sets a TypeError on a count mismatch. For example, append_items given three items raises
  // "append_items takes 2 arguments".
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
    // The layer has exactly one field, whose descriptor is built from field_name and arrow_type.
    status = f.append_field_layer(name, {field}, batches);
  } else if (operation == "update_metadata") {
    // A wrong count and a non-dict argument both raise this same TypeError.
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
      // Keys and values both go through to_string, and either failure names "updates".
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
  disarm_fault();
  return true;
}

// Maps each label to its point, in both directions: to_point searches by label and point_name by
// point.
constexpr std::pair<const char*, FaultPoint> kPoints[] = {
    {"write", FaultPoint::kWrite},         {"fsync", FaultPoint::kFsync},
    {"fdatasync", FaultPoint::kFdatasync}, {"dirsync", FaultPoint::kDirSync},
    {"rename", FaultPoint::kRename},
};

bool to_point(PyObject* o, const char* name, FaultPoint& out) {
  std::string text;
  if (!to_string(o, name, text)) return false;
  for (const auto& [label, point] : kPoints) {
    if (text == label) {
      out = point;
      return true;
    }
  }
  PyErr_Format(PyExc_ValueError, "point must be write, fsync, fdatasync, dirsync or rename, not %s",
               text.c_str());
  return false;
}

const char* point_name(FaultPoint point) {
  for (const auto& [label, p] : kPoints) {
    if (p == point) return label;
  }
  // Any point without a label in kPoints is reported as "?".
  return "?";
}

PyObject* mutate_with_fault_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Only path, operation and args are required; the other four slots stay nullptr when they are
  // absent.
  static constexpr Signature<7> sig{
      "mutate_with_fault", {"path", "operation", "args", "point", "at", "action", "sticky"}, 3};
  std::array<PyObject*, 7> a;
  std::string path;
  std::string operation;
  // Absent optional arguments keep these defaults. An absent point keeps whatever InjectedFault
  // starts with.
  std::string action = "eio";
  bool sticky = false;
  InjectedFault fault;
  if (!parse(sig, args, nargs, kw, a) || !to_string(a[0], "path", path) ||
      !to_string(a[1], "operation", operation) ||
      !optional_arg(a[3], "point", fault.point, to_point) ||
      !optional_arg(a[5], "action", action, to_string) ||
      !optional_arg(a[6], "sticky", sticky, to_bool)) {
    return nullptr;
  }
  // An absent `at` and an explicit None are treated alike and both leave fault.at at its default,
  // unlike the other optional arguments, which reject None.
  if (a[4] != nullptr && a[4] != Py_None && !to_u64(a[4], "at", fault.at)) return nullptr;
  fault.sticky = sticky;
  // "kill" sets only the action. "enospc" and "eio" set only error_code and leave fault.action as
  // constructed.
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
  // Disarming here, whatever happened, means no failed conversion inside run_mutation can leave a
  // fault armed for later calls in this process.
  disarm_fault();
  if (!ran) return nullptr;
  // The log is read after disarming. Each event becomes a (label, value) tuple, and the value is
  // passed as unsigned long long to match the "K" format code.
  const std::vector<FaultEvent> log = fault_log();
  Ref events = Ref::steal(PyList_New(static_cast<Py_ssize_t>(log.size())));
  if (!events) return nullptr;
  for (std::size_t i = 0; i < log.size(); ++i) {
    PyObject* event = Py_BuildValue("(sK)", point_name(log[i].point),
                                    static_cast<unsigned long long>(log[i].value));
    if (event == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the event's reference. If a later event fails, the Ref drops the
    // partly filled list.
    PyList_SET_ITEM(events.get(), static_cast<Py_ssize_t>(i), event);
  }
  // The message is None on success and otherwise the core error's message.
  Ref message =
      Ref::steal(status.is_ok() ? Py_NewRef(Py_None) : new_string(status.error().message));
  if (!message) return nullptr;
  // PyTuple_Pack adds its own references to both objects, and the Refs release theirs when they go
  // out of scope.
  return PyTuple_Pack(2, message.get(), events.get());
}

PyMethodDef container_fault_methods[] = {
    {"mutate_with_fault", QOV_FASTCALL(mutate_with_fault_fn), METH_FASTCALL | METH_KEYWORDS,
     "mutate_with_fault(path, operation, args, point='write', at=None, action='eio', "
     "sticky=False)\n--\n\n"
     "Opens a container and runs one mutation with a fault injected into the container's I/O,\n"
     "opening's own included. point 'write': the writes strike once `at` bytes are written;\n"
     "'fsync', 'fdatasync', 'dirsync' (a directory's fsync) or 'rename': the call of that kind\n"
     "numbered `at` (from 0) strikes instead of running (None: nothing strikes). action 'kill'\n"
     "kills the process there; 'enospc' and 'eio' fail the call with that error, and with\n"
     "sticky every later write, truncation, flush and rename too. Returns (error message or\n"
     "None, the calls made: (point, running byte total) for a write, (point, its number) for\n"
     "the others)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_container_fault_functions(PyObject* module) {
  // Registers the module's single testing function on the given module.
  return PyModule_AddFunctions(module, container_fault_methods) == 0;
}

}  // namespace qov::py
