/*
 * Converts between NumPy arrays and the binding's C++ buffers. Incoming arrays go through
 * to_array, which checks exact dtype, native byte order and dimensionality, then either points an
 * ArrayView at the array's own memory or, by the Layout policy, refuses it or reads a C-order copy
 * that the view's owner keeps alive. Outgoing results are built by new_array and new_matrix, which
 * allocate a fresh NumPy array and memcpy the caller's elements into it, or by new_matrix_for,
 * which hands the caller the fresh buffer to fill. Each entry point first makes sure the NumPy C
 * table is loaded through ensure_numpy.
 */
#include "bindings/support/py_arrays.hpp"

#include <cstring>

#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace qov::py {
namespace {

// The NumPy C interface table. The modules load it while they are initialised (load_numpy_api),
// before any other thread can call them, so calls only ever read it; a module used before that
// loads it here.
bool ensure_numpy() {
  // A non-null table means the import already happened; the import returns 0 on success, so any
  // other result is reported as false.
  if (PyArray_API != nullptr) return true;
  return PyArray_ImportNumPyAPI() == 0;
}

// Maps the binding's dtype enum onto NumPy type numbers; a value outside the enum gives
// NPY_NOTYPE, which no real array reports, so that dtype never matches in to_array.
int type_number(DType t) {
  switch (t) {
    case DType::kFloat32:
      return NPY_FLOAT32;
    case DType::kInt64:
      return NPY_INT64;
    case DType::kInt32:
      return NPY_INT32;
    case DType::kUInt8:
      return NPY_UINT8;
    case DType::kUInt64:
      return NPY_UINT64;
  }
  return NPY_NOTYPE;
}

// Spelling of the dtype, used only in to_array's TypeError messages.
const char* type_name(DType t) {
  switch (t) {
    case DType::kFloat32:
      return "float32";
    case DType::kInt64:
      return "int64";
    case DType::kInt32:
      return "int32";
    case DType::kUInt8:
      return "uint8";
    case DType::kUInt64:
      return "uint64";
  }
  return "?";
}

// Allocates an uninitialised C-contiguous array of shape dims and copies `bytes` raw bytes from
// data into it, so the caller must pass exactly the product of dims times the element size. With
// zero bytes (an empty shape) nothing is copied. Returns a new reference, or nullptr with the
// exception set.
PyObject* new_filled(int typenum, int nd, npy_intp* dims, const void* data, std::size_t bytes) {
  if (!ensure_numpy()) return nullptr;
  PyObject* arr = PyArray_SimpleNew(nd, dims, typenum);
  if (arr == nullptr) return nullptr;
  if (bytes > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), data, bytes);
  return arr;
}

template <class T>
PyObject* new_1d(int typenum, const T* data, std::size_t n) {
  // For example, n = 3 floats gives shape (3,) and a copy of 12 bytes.
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  return new_filled(typenum, 1, dims, data, n * sizeof(T));
}

}  // namespace

bool load_numpy_api() {
  return ensure_numpy();
}

bool to_array(PyObject* o, const char* name, DType dtype, int ndim, Layout layout, ArrayView& out,
              const char* refusal) {
  if (!ensure_numpy()) return false;
  const auto* arr = reinterpret_cast<PyArrayObject*>(o);
  if (!PyArray_Check(o)) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a %d-dimensional numpy array of dtype %s, got %s", name,
                 ndim, type_name(dtype), Py_TYPE(o)->tp_name);
    return false;
  }
  // The dtype must match exactly, with no casting, so float64 is refused where float32 is wanted.
  // Byte order must be native, so a big-endian float32 on a little-endian host also fails here.
  if (PyArray_TYPE(arr) != type_number(dtype) || !PyArray_ISNOTSWAPPED(arr) ||
      PyArray_NDIM(arr) != ndim) {
    // %S formats the descriptor with str(), so the message names the array's actual dtype.
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a %d-dimensional numpy array of dtype %s, got a "
                 "%d-dimensional array of dtype %S",
                 name, ndim, type_name(dtype), PyArray_NDIM(arr),
                 reinterpret_cast<PyObject*>(PyArray_DESCR(const_cast<PyArrayObject*>(arr))));
    return false;
  }
  const npy_intp* shape = PyArray_SHAPE(const_cast<PyArrayObject*>(arr));
  out.rows = static_cast<std::size_t>(shape[0]);
  // A 1-D array of length 5 yields rows 5, cols 1; a (4, 3) matrix yields rows 4, cols 3.
  out.cols = ndim == 2 ? static_cast<std::size_t>(shape[1]) : 1;
  // An empty array has no bytes to read, so its data pointer is used whatever its strides or
  // alignment say.
  const bool in_place =
      PyArray_SIZE(arr) == 0 || (PyArray_IS_C_CONTIGUOUS(arr) && PyArray_ISALIGNED(arr));
  if (in_place) {
    out.data = PyArray_DATA(const_cast<PyArrayObject*>(arr));
    out.copied = false;
    // The view's owner refers to the caller's array itself, so no bytes are copied and copied
    // stays false.
    out.owner = Ref::borrow(o);
    return true;
  }
  switch (layout) {
    case Layout::kRefuseValue:
      PyErr_SetString(PyExc_ValueError, refusal);
      return false;
    case Layout::kRefuseType:
      PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
      return false;
    case Layout::kCopy:
      break;
  }
  // NPY_CORDER writes the elements in logical row-major order, so a transposed or strided array
  // comes out as ordinary rows. steal adopts the new reference, and a failed copy leaves NumPy's
  // exception set.
  Ref copy = Ref::steal(PyArray_NewCopy(const_cast<PyArrayObject*>(arr), NPY_CORDER));
  if (!copy) return false;
  out.data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy.get()));
  out.copied = true;
  out.owner = std::move(copy);
  return true;
}

bool is_numpy_bool(PyObject* o, bool& value) {
  // If NumPy cannot be loaded, its import error is discarded so that the caller can report its own
  // TypeError.
  if (!ensure_numpy()) {
    PyErr_Clear();
    return false;
  }
  // Only NumPy bool scalars match; to_bool handles a Python bool before this is reached.
  if (!PyArray_IsScalar(o, Bool)) return false;
  value = PyArrayScalar_VAL(o, Bool) != 0;
  return true;
}

PyObject* new_array(const std::uint64_t* data, std::size_t n) {
  return new_1d(NPY_UINT64, data, n);
}
PyObject* new_array(const std::uint32_t* data, std::size_t n) {
  return new_1d(NPY_UINT32, data, n);
}
PyObject* new_array(const float* data, std::size_t n) {
  return new_1d(NPY_FLOAT32, data, n);
}
PyObject* new_array(const std::int64_t* data, std::size_t n) {
  return new_1d(NPY_INT64, data, n);
}

PyObject* new_matrix(const float* data, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return new_filled(NPY_FLOAT32, 2, dims, data, rows * cols * sizeof(float));
}

// Nothing is copied: the caller writes rows * cols floats through *data, which is left untouched
// when allocation fails.
PyObject* new_matrix_for(std::size_t rows, std::size_t cols, float** data) {
  if (!ensure_numpy()) return nullptr;
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* arr = PyArray_SimpleNew(2, dims, NPY_FLOAT32);
  if (arr != nullptr) {
    *data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  }
  return arr;
}

PyObject* new_matrix(const std::int64_t* data, std::size_t rows, std::size_t cols) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return new_filled(NPY_INT64, 2, dims, data, rows * cols * sizeof(std::int64_t));
}

}  // namespace qov::py
