/*
 * Holds the machinery shared by binding calls: argument parsing and conversion, borrow flags,
 * interruption by signals, and the translation of results and failures into Python objects.
 * parse_arguments places vectorcall positional and keyword arguments into slots indexed by
 * parameter position. The to_* and record_* helpers then turn each slot into a C++ value, naming
 * the argument, and the record item and field where there is one, in every TypeError or
 * OverflowError. Borrow holds a BorrowFlag shared or exclusively while it lives. SignalStop and
 * InterruptibleCall let long-running work notice signals and re-raise them when the call finishes,
 * and raise and raise_current_exception turn core errors and C++ exceptions into Python
 * exceptions.
 */
#include "bindings/support/py_support.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "bindings/support/py_arrays.hpp"

namespace qov::py {

// ---- Arguments -----------------------------------------------------------------------------

bool parse_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** slots) {
  // PyVectorcall_NARGS strips the offset flag bit that vectorcall may set in nargs, leaving the
  // positional count.
  const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  if (positional > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zu given)", function, count,
                 count == 1 ? "" : "s", positional);
    return false;
  }
  // slots must hold count entries that the caller set to nullptr, since a null slot is how a
  // missing argument is detected below.
  for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // A key that cannot be encoded as UTF-8 returns false with the encoding error set.
    const char* key_text = PyUnicode_AsUTF8(key);
    if (key_text == nullptr) return false;
    std::size_t slot = count;
    // Exact name match; slot stays equal to count when no name matches.
    for (std::size_t i = 0; i < count; ++i) {
      if (std::strcmp(names[i], key_text) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function,
                   key_text);
      return false;
    }
    // A keyword naming a parameter already filled positionally is rejected, e.g. f(1, a=2) when a
    // is the first parameter.
    if (slots[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   key_text);
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order.
    slots[slot] = args[positional + static_cast<std::size_t>(k)];
  }
  // Only the first `required` parameters are mandatory, so required names must come first in
  // names; later slots may stay nullptr for the caller's default.
  for (std::size_t i = 0; i < required; ++i) {
    if (slots[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

namespace {

// Names the value being converted in error messages: a whole argument, or one field of one record
// of it (item >= 0). Formatted only when a conversion fails.
struct Where {
  const char* name;
  // An item of -1 means the whole argument; field is read only when item >= 0.
  Py_ssize_t item = -1;
  std::size_t field = 0;
};

// Gives argument 'ids' for a whole argument, or argument 'ids': item 2, field 1 for one field of a
// record.
std::string describe(const Where& w) {
  std::string text = std::string("argument '") + w.name + "'";
  if (w.item >= 0) {
    text += ": item " + std::to_string(w.item) + ", field " + std::to_string(w.field);
  }
  return text;
}

// Integer conversion through __index__: refuses floats and strings with TypeError and negative or
// too large values with OverflowError.
bool to_unsigned(PyObject* o, const Where& where, std::uint64_t max, std::uint64_t& out) {
  // PyNumber_Index accepts int and objects with __index__ but not float or str; its own error is
  // replaced by a TypeError naming the argument.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    PyErr_Format(PyExc_TypeError, "%s: expected an int, got %s", describe(where).c_str(),
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  // The sign is tested on the Python int first, so a negative value gets its own message instead
  // of the generic overflow from PyLong_AsUnsignedLongLong.
  const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative) {
    PyErr_Format(PyExc_OverflowError, "%s: can't convert negative int to unsigned",
                 describe(where).c_str());
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted to unsigned is also a valid result (UINT64_MAX), so only a pending exception
  // marks failure; for a value of 2**64 or more, the error is rewritten as OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s: int too large to convert", describe(where).c_str());
    return false;
  }
  // Narrower targets pass a smaller max: for to_u32, 2**32 is above UINT32_MAX and is refused
  // here, so the later casts never truncate.
  if (v > max) {
    PyErr_Format(PyExc_OverflowError, "%s: int too large to convert", describe(where).c_str());
    return false;
  }
  out = v;
  return true;
}

bool to_unsigned(PyObject* o, const char* name, std::uint64_t max, std::uint64_t& out) {
  return to_unsigned(o, Where{name}, max, out);
}

// Conversion as by float(): anything without __float__ (or __index__) is a TypeError.
bool to_double(PyObject* o, const Where& where, double& out) {
  // PyFloat_AsDouble uses __float__ and falls back to __index__; because -1.0 can be a real value,
  // failure is -1.0 with an exception pending.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    // Only TypeError is reworded; other errors pass through as raised, such as the OverflowError
    // for an int too large for a double.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s: expected a float, got %s", describe(where).c_str(),
                   Py_TYPE(o)->tp_name);
    }
    return false;
  }
  out = v;
  return true;
}

}  // namespace

bool to_u64(PyObject* o, const char* name, std::uint64_t& out) {
  return to_unsigned(o, name, UINT64_MAX, out);
}

bool to_u32(PyObject* o, const char* name, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!to_unsigned(o, name, UINT32_MAX, v)) return false;
  // Lossless, because to_unsigned capped v at UINT32_MAX.
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool to_size(PyObject* o, const char* name, std::size_t& out) {
  std::uint64_t v = 0;
  if (!to_unsigned(o, name, SIZE_MAX, v)) return false;
  out = static_cast<std::size_t>(v);
  return true;
}

bool to_f64(PyObject* o, const char* name, double& out) {
  return to_double(o, Where{name}, out);
}

bool to_f32(PyObject* o, const char* name, float& out) {
  double v = 0.0;
  if (!to_f64(o, name, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool to_bool(PyObject* o, const char* name, bool& out) {
  // Only exact bools and NumPy bool scalars are accepted; ints such as 0 or 1 raise TypeError
  // rather than being tested for truth.
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o, out)) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected a bool, got %s", name,
               Py_TYPE(o)->tp_name);
  return false;
}

bool to_string(PyObject* o, const char* name, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a str, got %s", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the str object, and assign copies it; len keeps any embedded NUL
  // characters. A string that cannot be encoded returns false with the encoding error set.
  const char* text = PyUnicode_AsUTF8AndSize(o, &len);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(len));
  return true;
}

Ref sequence_copy(PyObject* o, const char* name, const char* what) {
  // str, bytes and bytearray are sequences too, but they are refused so that a string is never
  // read as a list of characters.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, what,
                 Py_TYPE(o)->tp_name);
    return Ref();
  }
  // A tuple copy: converting an item may run Python code that changes the caller's list.
  Ref seq = Ref::steal(PySequence_Tuple(o));
  if (!seq) {
    // Any error from iterating the object is replaced by a TypeError; the returned Ref is then
    // empty, which callers check.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, what,
                 Py_TYPE(o)->tp_name);
  }
  return seq;
}

bool to_float_rows(PyObject* o, const char* name, std::vector<std::vector<float>>& out) {
  Ref rows = sequence_copy(o, name, "a sequence of rows");
  if (!rows) return false;
  // The tuple copies allow the PySequence_Fast macros to be used without further type checks.
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref row = sequence_copy(PySequence_Fast_GET_ITEM(rows.get(), i), name,
                            "a sequence of rows, each a sequence of numbers");
    if (!row) return false;
    const Py_ssize_t d = PySequence_Fast_GET_SIZE(row.get());
    // Each row keeps its own length, so rows of different lengths are not rejected here.
    std::vector<float> values(static_cast<std::size_t>(d));
    for (Py_ssize_t j = 0; j < d; ++j) {
      PyObject* item = PySequence_Fast_GET_ITEM(row.get(), j);
      // Any number-like item is accepted as by float(). Every failure, not only TypeError, is
      // reported as a TypeError giving the row and element, e.g. row 1, element 2.
      const double v = PyFloat_AsDouble(item);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': row %zd, element %zd: expected a number, "
                     "got %s",
                     name, i, j, Py_TYPE(item)->tp_name);
        return false;
      }
      values[static_cast<std::size_t>(j)] = static_cast<float>(v);
    }
    out.push_back(std::move(values));
  }
  return true;
}

namespace {

// A tuple copy of a sequence that is not a str; nullptr (no exception set) otherwise.
Ref tuple_of(PyObject* o) {
  // Unlike in sequence_copy, bytearray is not excluded here. The callers raise their own TypeError
  // when this returns empty.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return Ref();
  Ref copy = Ref::steal(PySequence_Tuple(o));
  if (!copy) PyErr_Clear();
  return copy;
}

}  // namespace

Ref record_sequence(PyObject* o, const char* name, std::size_t arity) {
  Ref records = tuple_of(o);
  if (!records) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a sequence of %zu-item sequences, got %s", name, arity,
                 Py_TYPE(o)->tp_name);
  }
  return records;
}

Ref record_fields(PyObject* record, const char* name, Py_ssize_t item, std::size_t arity) {
  Ref fields = tuple_of(record);
  if (!fields) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': item %zd: expected a sequence of %zu items, got %s", name, item,
                 arity, Py_TYPE(record)->tp_name);
    return Ref();
  }
  // A record of the wrong length, e.g. 2 items where arity is 3, is a TypeError naming the item
  // index.
  const Py_ssize_t count = PyTuple_GET_SIZE(fields.get());
  if (static_cast<std::size_t>(count) != arity) {
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': item %zd: expected a sequence of %zu items, got %zd items", name,
                 item, arity, count);
    return Ref();
  }
  return fields;
}

// The overloads choose the conversion by output type, and their errors name the argument, item and
// field through Where.
bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field,
                  std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!to_unsigned(o, Where{name, item, field}, UINT32_MAX, v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field,
                  std::uint64_t& out) {
  return to_unsigned(o, Where{name, item, field}, UINT64_MAX, out);
}

bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field, double& out) {
  return to_double(o, Where{name, item, field}, out);
}

bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field, float& out) {
  double v = 0.0;
  if (!to_double(o, Where{name, item, field}, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool to_u64_list(PyObject* o, const char* name, std::vector<std::uint64_t>& out) {
  Ref seq = sequence_copy(o, name, "a sequence of non-negative integers");
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  // Sized up front and filled in place; on a failure, out keeps the values converted so far
  // followed by zeros.
  out.assign(static_cast<std::size_t>(n), 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!to_u64(PySequence_Fast_GET_ITEM(seq.get(), i), name, out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

// ---- Borrows -------------------------------------------------------------------------------

Borrow Borrow::shared(BorrowFlag& flag, const char* object_name) {
  // On failure, the Borrow carries a null flag with the RuntimeError set, so its destructor
  // releases nothing.
  if (!flag.try_acquire_shared()) {
    PyErr_Format(PyExc_RuntimeError, "%s is already borrowed exclusively by another call",
                 object_name);
    return Borrow(nullptr, false);
  }
  return Borrow(&flag, false);
}

Borrow Borrow::exclusive(BorrowFlag& flag, const char* object_name) {
  if (!flag.try_acquire_exclusive()) {
    PyErr_Format(PyExc_RuntimeError, "%s is already borrowed by another call", object_name);
    return Borrow(nullptr, true);
  }
  return Borrow(&flag, true);
}

// Releases the same kind of hold that was acquired, as recorded in excl_.
Borrow::~Borrow() {
  if (flag_ == nullptr) return;
  if (excl_) {
    flag_->release_exclusive();
  } else {
    flag_->release_shared();
  }
}

// ---- Interruption --------------------------------------------------------------------------

SignalStop::~SignalStop() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

namespace {

// The minimum gap between interpreter acquisitions when the main thread checks signals without
// holding the interpreter.
constexpr std::int64_t kAskIntervalNs = 50'000'000;  // 50 ms

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The interpreter's main thread, looked up once through `threading` (0 until then or if the
// lookup fails, in which case no call is asked while it runs without the interpreter).
std::atomic<unsigned long> g_main_thread_ident{0};

// The ident is cached only after a successful lookup, so a failed lookup returns 0 and is tried
// again on the next call. Concurrent first lookups store the same value, so relaxed ordering is
// enough.
unsigned long main_thread_ident() {
  unsigned long ident = g_main_thread_ident.load(std::memory_order_relaxed);
  if (ident != 0) return ident;
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main =
      threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
  Ref value = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  if (value) ident = PyLong_AsUnsignedLong(value.get());
  // One check covers a failure at any of the three steps, because each later step is skipped once
  // an earlier Ref is empty.
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return 0;
  }
  g_main_thread_ident.store(ident, std::memory_order_relaxed);
  return ident;
}

}  // namespace

// Constructed at the start of a binding call, with the interpreter held.
SignalStop::SignalStop()
    : main_thread_(PyThread_get_thread_ident() == main_thread_ident()),
      last_ask_ns_(steady_now_ns()) {}

bool SignalStop::stop_requested() {
  // With the interpreter held, signals are checked at once. Otherwise only the main thread asks,
  // since Python runs signal handlers only there, and at most once per kAskIntervalNs: calls at 10
  // ms and 40 ms after the last ask return false, and one at 60 ms takes the interpreter.
  if (PyGILState_Check() != 0) return check_signals();
  if (!main_thread_) return false;
  const std::int64_t now = steady_now_ns();
  if (now - last_ask_ns_ < kAskIntervalNs) return false;
  last_ask_ns_ = now;
  const PyGILState_STATE held = PyGILState_Ensure();
  const bool stop = check_signals();
  PyGILState_Release(held);
  return stop;
}

bool SignalStop::check_signals() {
  // PyErr_CheckSignals runs pending handlers; a nonzero result means a handler raised an
  // exception.
  if (PyErr_CheckSignals() == 0) return false;
  // Only the first raised exception is kept and later ones are cleared, so restore re-raises the
  // original.
  if (type_ == nullptr && value_ == nullptr) {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &traceback_);
#endif
  } else {
    PyErr_Clear();
  }
  return true;
}

// Any exception set since is dropped and the saved one is re-raised. The saved references pass to
// the interpreter and the fields are nulled so the destructor does not release them again. With
// nothing saved, a plain KeyboardInterrupt is raised.
void SignalStop::restore() {
  PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
  if (value_ != nullptr) {
    PyErr_SetRaisedException(std::exchange(value_, nullptr));
    return;
  }
#else
  if (type_ != nullptr) {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
    return;
  }
#endif
  PyErr_SetNone(PyExc_KeyboardInterrupt);
}

// A call nested inside another reuses the outer interruption, so only the outermost
// InterruptibleCall installs detail::t_interruption and later clears it.
InterruptibleCall::InterruptibleCall() {
  if (current_interruption() != nullptr) return;
  interruption_.emplace(source_);
  detail::t_interruption = &*interruption_;
}

InterruptibleCall::~InterruptibleCall() {
  if (interruption_) detail::t_interruption = nullptr;
}

// A stop seen during the call overrides the result: the result is released and the saved signal
// exception is raised instead.
PyObject* InterruptibleCall::finish(PyObject* result) {
  if (!interruption_ || !interruption_->stopped()) return result;
  Py_XDECREF(result);
  source_.restore();
  return nullptr;
}

// ---- Results and errors --------------------------------------------------------------------

namespace {
// Created once per process by the module's execution and read by every call that reports a
// failure; published by compare-and-swap so that concurrent executions agree on one class.
std::atomic<PyObject*> g_internal_error{nullptr};
}  // namespace

bool create_internal_error_type() {
  // Returns at once once a class is published. PyErr_NewExceptionWithDoc makes a subclass of
  // BaseException, so a plain except Exception does not catch it.
  if (g_internal_error.load(std::memory_order_acquire) != nullptr) return true;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "qov_native._core.QovInternalError",
      "An internal consistency check failed on malformed input.", PyExc_BaseException, nullptr);
  if (made == nullptr) return false;
  PyObject* expected = nullptr;
  // If another execution published first, this class is dropped and theirs is kept; both
  // executions return true.
  if (!g_internal_error.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
    Py_DECREF(made);
  }
  return true;
}

// Takes the class defined in qov_native._core instead of creating one; the new reference from the
// attribute lookup is stored and not released here.
bool adopt_core_internal_error_type() {
  if (g_internal_error != nullptr) return true;
  const Ref core = Ref::steal(PyImport_ImportModule("qov_native._core"));
  if (!core) return false;
  g_internal_error = PyObject_GetAttrString(core.get(), "QovInternalError");
  return g_internal_error != nullptr;
}

PyObject* internal_error_type() {
  return g_internal_error.load(std::memory_order_acquire);
}

namespace {

// The internal-error class, or SystemError before the module has created it.
PyObject* fallback_error_type() {
  PyObject* type = internal_error_type();
  return type != nullptr ? type : PyExc_SystemError;
}

// kInternal, and any value outside the enum, fall through to the internal-error class.
PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidValue:
      return PyExc_ValueError;
    case ErrorKind::kIo:
      return PyExc_OSError;
    case ErrorKind::kInterrupted:
      return PyExc_KeyboardInterrupt;
    case ErrorKind::kInternal:
      break;
  }
  return fallback_error_type();
}

// An exception class's own name, without its module ("ValueError", "QovInternalError").
const char* exception_name(PyObject* type) {
  // A tp_name of qov_native._core.QovInternalError gives QovInternalError; built-in names such as
  // ValueError have no dot and are used whole.
  const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot == nullptr ? name : dot + 1;
}

}  // namespace

// The one place where a core error becomes a Python exception: the class follows the kind, and
// the text is the context's places, then the nested failure's class name, then the message, each
// followed by ": ". The class is named once: a nested failure of the class raised reads as the
// raised exception's own text ("ValueError: item_index column missing/not u32" where a traceback
// shows it), and only a nested failure of another class keeps its name.
PyObject* raise(const Error& error) {
  // For example, kind kInvalidValue with context load, nested kind kIo and message x gives
  // ValueError "load: OSError: x".
  PyObject* type = exception_type(error.kind);
  std::string text;
  if (!error.context.empty()) text = error.context + ": ";
  if (error.nested_kind) {
    PyObject* nested = exception_type(*error.nested_kind);
    if (nested != type) text += std::string(exception_name(nested)) + ": ";
  }
  text += error.message;
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

PyObject* raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// Must be called from inside a catch block, because the bare throw rethrows the exception
// currently being handled.
PyObject* raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: the request does not fit in
    // memory, as with a failed allocation.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Any other C++ exception is reported with its what() text under the internal-error class, or
    // SystemError before that class exists.
    PyErr_SetString(fallback_error_type(), e.what());
  } catch (...) {
    PyErr_SetString(fallback_error_type(), "unknown internal error");
  }
  return nullptr;
}

PyObject* new_int(std::uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
PyObject* new_float(float v) {
  // Widening float to double is exact, so the Python float holds the same value.
  return PyFloat_FromDouble(static_cast<double>(v));
}
PyObject* new_bool(bool v) {
  return PyBool_FromLong(v ? 1 : 0);
}
PyObject* new_string(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* none() {
  // Py_RETURN_NONE returns None as a new reference, as a call result must be.
  Py_RETURN_NONE;
}

}  // namespace qov::py
