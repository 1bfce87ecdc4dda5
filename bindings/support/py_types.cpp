#include "bindings/support/py_types.hpp"

#include <atomic>
#include <cstring>

namespace qov::py {

VectorcallArgs::VectorcallArgs(PyObject* args, PyObject* kwargs) {
  nargs_ = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < nargs_; ++i) items_.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames_ = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames_) {
      ok_ = false;
      return;
    }
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames_.get(), k++, key);
      items_.push_back(value);
    }
  }
}

bool add_type(PyObject* module, PyType_Spec* type_spec, PyTypeObject*& cached) {
  // Class objects are created once per process and live as long as the interpreter. The cache is
  // published by one compare-and-swap, so two executions of the module at once (no interpreter
  // lock) agree on one class object; the loser drops its own.
  std::atomic_ref<PyTypeObject*> slot(cached);
  PyTypeObject* type = slot.load(std::memory_order_acquire);
  if (type == nullptr) {
    PyTypeObject* made = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
    if (made == nullptr) return false;
    PyTypeObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      type = made;
    } else {
      Py_DECREF(made);
      type = expected;
    }
  }
  const char* dot = std::strrchr(type_spec->name, '.');
  const char* name = dot == nullptr ? type_spec->name : dot + 1;
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
  if (!fn) return false;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get()) == 0;
}

}  // namespace qov::py
