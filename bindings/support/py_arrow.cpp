/*
 * Imports an Arrow array handed over from Python without copying its values. export_c_structs
 * obtains an ArrowSchema and ArrowArray pair, preferring the PyCapsule protocol and otherwise
 * asking the object to write the structs into local memory through _export_to_c; either way, the
 * caller ends up owning both structs. import_arrow_array passes them to Arrow C++ and validates
 * the result. For a fixed-size list whose child is float32, it also points an ArrowListView at the
 * first value of list 0. Every failure ends as one ValueError built by fail.
 */
#include "bindings/support/py_arrow.hpp"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include "core/base/checked_size.hpp"

namespace qov::py {
namespace {

// Always returns false, so callers can write return fail(...).
bool fail(const std::string& reason) {
  PyErr_Format(PyExc_ValueError, "Failed to convert PyArrow array: %s", reason.c_str());
  return false;
}

// Moves the exported structs out of the exporter, by capsules or by _export_to_c.
bool export_c_structs(PyObject* obj, ArrowArray* array, ArrowSchema* schema, std::string& error) {
  if (PyObject_HasAttrString(obj, "__arrow_c_array__")) {
    // Called with no arguments, so no requested schema is passed and the exporter chooses the
    // type.
    Ref pair = Ref::steal(PyObject_CallMethod(obj, "__arrow_c_array__", nullptr));
    if (!pair || !PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      if (PyErr_Occurred()) {
        Ref type, value, tb;
        PyObject *t, *v, *b;
        // Fetching hands over the pending exception's type, value and traceback as new references,
        // which the Refs then drop; only str() of the value survives, as the message text.
        PyErr_Fetch(&t, &v, &b);
        type = Ref::steal(t);
        value = Ref::steal(v);
        tb = Ref::steal(b);
        Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
        // If str() itself fails, a generic text is used, and the PyErr_Clear that follows drops
        // any exception raised by that str() call.
        error = text ? PyUnicode_AsUTF8(text.get()) : "__arrow_c_array__ failed";
        PyErr_Clear();
      } else {
        error = "__arrow_c_array__ did not return a (schema, array) pair of capsules";
      }
      return false;
    }
    // PyCapsule_GetPointer checks each capsule's name, so a swapped or foreign capsule yields
    // nullptr with an exception set, which is cleared below.
    auto* s = static_cast<ArrowSchema*>(
        PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema"));
    auto* a = static_cast<ArrowArray*>(
        PyCapsule_GetPointer(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array"));
    if (s == nullptr || a == nullptr) {
      PyErr_Clear();
      error = "__arrow_c_array__ returned capsules of the wrong kind";
      return false;
    }
    // Take ownership: the capsules' destructors see released structs and do nothing.
    *schema = *s;
    // From here on, the caller rather than the capsule must call schema->release; the same holds
    // for the array below.
    s->release = nullptr;
    *array = *a;
    a->release = nullptr;
    return true;
  }
  if (PyObject_HasAttrString(obj, "_export_to_c")) {
    // Null release fields mark the structs as empty, so after a failed or partial export only a
    // struct the exporter actually filled is released.
    array->release = nullptr;
    schema->release = nullptr;
    // The struct addresses travel to Python as plain integers ("KK" is two unsigned long long),
    // and the exporter writes into them in place.
    Ref result = Ref::steal(
        PyObject_CallMethod(obj, "_export_to_c", "KK",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(array)),
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(schema))));
    if (!result) {
      PyObject *t, *v, *b;
      PyErr_Fetch(&t, &v, &b);
      Ref value = Ref::steal(v);
      Py_XDECREF(t);
      Py_XDECREF(b);
      Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
      error = text ? PyUnicode_AsUTF8(text.get()) : "_export_to_c failed";
      PyErr_Clear();
      if (array->release != nullptr) array->release(array);
      if (schema->release != nullptr) schema->release(schema);
      return false;
    }
    // A call that returned normally but filled only one struct is treated as a failure, and
    // whichever struct was filled is released.
    if (array->release == nullptr || schema->release == nullptr) {
      if (array->release != nullptr) array->release(array);
      if (schema->release != nullptr) schema->release(schema);
      error = "_export_to_c did not export an array";
      return false;
    }
    return true;
  }
  // Reached only when neither method exists; no Python exception is pending, so fail() raises the
  // only one.
  error = std::string("object of type ") + Py_TYPE(obj)->tp_name +
          " does not implement the Arrow C data interface";
  return false;
}

}  // namespace

bool import_arrow_array(PyObject* obj, ArrowListView& out) {
  ArrowArray c_array{};
  ArrowSchema c_schema{};
  std::string error;
  // No exporter exception is still pending here, so fail() raises from the collected text alone.
  if (!export_c_structs(obj, &c_array, &c_schema, error)) return fail(error);

  // ImportArray takes over (and eventually releases) both structs, also on failure.
  arrow::Result<std::shared_ptr<arrow::Array>> imported = arrow::ImportArray(&c_array, &c_schema);
  if (!imported.ok()) return fail(imported.status().ToString());
  std::shared_ptr<arrow::Array> array = *imported;
  // Buffer sizes are checked against the declared lengths before anything is read.
  if (arrow::Status st = array->Validate(); !st.ok()) return fail(st.ToString());

  // The view is reset so that fields from an earlier use don't linger; a non-list array returns
  // with only owner and length set.
  out = ArrowListView{};
  out.owner = array;
  out.length = static_cast<std::size_t>(array->length());
  // A non-list array is still a successful import; the caller decides from the flags whether it
  // can use it.
  if (array->type_id() != arrow::Type::FIXED_SIZE_LIST) return true;
  out.is_fixed_size_list = true;
  const auto& list = static_cast<const arrow::FixedSizeListArray&>(*array);
  out.list_size = static_cast<std::size_t>(list.list_type()->list_size());
  const std::shared_ptr<arrow::Array>& child = list.values();
  if (child->type_id() != arrow::Type::FLOAT) return true;
  out.values_are_float32 = true;
  const auto& floats = static_cast<const arrow::FloatArray&>(*child);
  // A sliced list array starts at a nonzero position in its child; value_offset(0) is where list 0
  // begins.
  const std::int64_t first = list.value_offset(0);
  const auto available = static_cast<std::size_t>(floats.length());
  // Rows x list size comes from the producer's declarations: checked, never wrapped.
  std::size_t needed = 0;
  // For example, 4 lists of size 3 need 12 floats. With a child of 14 values, first = 2 passes
  // because 2 <= 14 - 12, but first = 3 fails. Comparing first with available - needed, rather
  // than first + needed with available, keeps the sum from overflowing.
  if (first < 0 || !checked_mul(out.length, out.list_size, needed) || needed > available ||
      static_cast<std::size_t>(first) > available - needed) {
    return fail("the list values buffer is shorter than the array's declared length");
  }
  // raw_values already applies the child's own slice offset, so adding first lands on list 0's
  // first float.
  out.values = floats.raw_values() + first;
  return true;
}

}  // namespace qov::py
