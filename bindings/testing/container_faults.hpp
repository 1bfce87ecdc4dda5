// The container fault functions of the test module.
#pragma once

#include <Python.h>

namespace qov::py {

// Adds mutate_with_fault to `module`; false with a Python exception set on failure.
bool add_container_fault_functions(PyObject* module);

}  // namespace qov::py
