// NumPy at the module boundary: borrowing input arrays of an exact dtype and dimensionality
// (C-contiguous ones in place, others copied or refused), and handing results back as new arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "bindings/support/py_support.hpp"
#include "core/base/matrix.hpp"

namespace qov::py {

// What to do with an array that is not C-contiguous and aligned.
enum class Layout {
  kCopy,         // read a row-major copy in logical element order
  kRefuseValue,  // ValueError with the caller's message ("Array must be contiguous")
  kRefuseType,   // TypeError "The given array is not contiguous or is misaligned."
};

enum class DType { kFloat32, kInt64, kInt32, kUInt8, kUInt64 };

// A borrowed (or copied) read-only array; `owner` keeps the memory alive for the call.
struct ArrayView {
  const void* data = nullptr;
  std::size_t rows = 0;  // length of a 1-D array
  std::size_t cols = 0;  // 1 for a 1-D array
  bool copied = false;
  Ref owner;

  RowBlock block() const { return {static_cast<const float*>(data), rows, cols}; }
  template <class T>
  const T* as() const {
    return static_cast<const T*>(data);
  }
};

// Accepts only NumPy arrays of exactly `dtype` (native byte order) with `ndim` dimensions;
// anything else raises TypeError naming the argument.
bool to_array(PyObject* o, const char* name, DType dtype, int ndim, Layout layout, ArrayView& out,
              const char* refusal = "Array must be contiguous");

inline bool to_f32_matrix(PyObject* o, const char* name, Layout layout, ArrayView& out,
                          const char* refusal = "Array must be contiguous") {
  return to_array(o, name, DType::kFloat32, 2, layout, out, refusal);
}

// True for a NumPy boolean scalar (the binding accepts it where a bool is expected).
bool is_numpy_bool(PyObject* o, bool& value);

// Loads the NumPy C interface table; a module calls it while it is initialised, so that the
// table is written once before any call can run on another thread. False with an exception set.
bool load_numpy_api();

// New C-contiguous arrays owned by Python.
PyObject* new_array(const std::uint64_t* data, std::size_t n);
PyObject* new_array(const std::uint32_t* data, std::size_t n);
PyObject* new_array(const float* data, std::size_t n);
PyObject* new_array(const std::int64_t* data, std::size_t n);
PyObject* new_matrix(const float* data, std::size_t rows, std::size_t cols);
PyObject* new_matrix(const std::int64_t* data, std::size_t rows, std::size_t cols);
// A new float32 matrix whose values are left for the caller to write through *data.
PyObject* new_matrix_for(std::size_t rows, std::size_t cols, float** data);

template <class T>
PyObject* new_array(const std::vector<T>& v) {
  return new_array(v.data(), v.size());
}

}  // namespace qov::py
