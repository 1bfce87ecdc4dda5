// PyQovFile: opening and reading .qov containers, and the mutations of writable (QOV2) ones.
#pragma once

#include "bindings/support/py_support.hpp"

namespace qov::py {

bool add_qov_file(PyObject* module);

}  // namespace qov::py
