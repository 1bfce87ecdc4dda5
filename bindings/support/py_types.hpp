// Declarative helpers for the module's classes and functions: read-only attribute getters generated
// from struct members, argument adaptation for constructors, and module registration steps.
#pragma once

#include <string>
#include <type_traits>

#include "bindings/support/py_support.hpp"

namespace qov::py {

// Wraps a record of type T inside a Python object; result classes hold their record by value.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// Read-only attribute getters for members of a boxed record.
template <class T, auto Member>
PyObject* get_int(PyObject* self, void*) {
  return new_int(static_cast<std::uint64_t>(unbox<T>(self).*Member));
}
template <class T, auto Member>
PyObject* get_float(PyObject* self, void*) {
  return new_float(unbox<T>(self).*Member);
}

// Read-only attributes holding a sequence, returned as a new Python list.
template <class V>
PyObject* new_list(const V& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item;
    if constexpr (std::is_floating_point_v<typename V::value_type>) {
      item = new_float(static_cast<float>(values[i]));
    } else {
      item = new_int(static_cast<std::uint64_t>(values[i]));
    }
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}
template <class T, auto Member>
PyObject* get_list(PyObject* self, void*) {
  return new_list(unbox<T>(self).*Member);
}

// __str__ / __repr__ slots of a boxed record from a function that formats it.
template <class T, std::string (*Form)(const T&)>
PyObject* text_slot(PyObject* self) {
  return guarded([&] { return new_string(Form(unbox<T>(self))); });
}

// Vectorcall-style methods go into PyMethodDef through PyCFunction.
#define QOV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Creates a boxed instance of `type` holding `value` (result classes cannot be called).
template <class T>
PyObject* make_boxed(PyTypeObject* type, T value) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  new (&unbox<T>(obj)) T(std::move(value));
  return obj;
}

template <class T>
void dealloc_boxed(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  unbox<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Re-expresses tp_new style (tuple, dict) arguments as vectorcall arguments for parse().
class VectorcallArgs {
 public:
  VectorcallArgs(PyObject* args, PyObject* kwargs);
  bool ok() const { return ok_; }
  PyObject* const* args() const { return items_.data(); }
  Py_ssize_t nargs() const { return nargs_; }
  PyObject* kwnames() const { return kwnames_.get(); }

 private:
  std::vector<PyObject*> items_;
  Py_ssize_t nargs_ = 0;
  Ref kwnames_;
  bool ok_ = true;
};

// Registration: each adds one attribute to the module; false with an exception on failure.
bool add_type(PyObject* module, PyType_Spec* type_spec, PyTypeObject*& cached);
bool add_function(PyObject* module, PyMethodDef* def);

}  // namespace qov::py
