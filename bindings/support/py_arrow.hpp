// Arrow input through the C data interface: an object exporting itself by the PyCapsule protocol
// (__arrow_c_array__) or, failing that, by _export_to_c, imported with Arrow C++ without copying.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "bindings/support/py_support.hpp"

namespace qov::py {

// What a fixed-size-list array of floats looks like after import. `owner` keeps the exporter's
// buffers alive; `values` points at the first value of list 0 and holds length * list_size floats
// when the array is a fixed-size list of float32.
struct ArrowListView {
  bool is_fixed_size_list = false;
  bool values_are_float32 = false;
  std::size_t length = 0;
  std::size_t list_size = 0;
  const float* values = nullptr;
  std::shared_ptr<const void> owner;
};

// Returns false with ValueError "Failed to convert PyArrow array: {}" on a failed import.
bool import_arrow_array(PyObject* obj, ArrowListView& out);

}  // namespace qov::py
