// The binding layer's toolkit, written once and used by every class and function of the module:
// owned references, argument parsing by position or keyword, typed converters whose errors name the
// argument, shared/exclusive borrows, result conversion and the mapping of core errors to Python
// exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/interrupt.hpp"

namespace qov::py {

// An owned (strong) reference; releases it on destruction.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---- Arguments -----------------------------------------------------------------------------

// Names of a callable's parameters in signature order; the first `required` have no default.
template <std::size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  std::size_t required;
};

// Matches vectorcall arguments to parameter slots. Absent optional parameters stay nullptr.
// Raises TypeError for too many positionals, unknown or duplicated keywords and missing ones.
bool parse_arguments(const char* function, const char* const* names, std::size_t count,
                     std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** slots);

template <std::size_t N>
bool parse(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::array<PyObject*, N>& slots) {
  slots.fill(nullptr);
  return parse_arguments(sig.function, sig.names.data(), N, sig.required, args, nargs, kwnames,
                         slots.data());
}

// Converters: each returns false with a Python exception set that names the argument.
bool to_u64(PyObject* o, const char* name, std::uint64_t& out);
bool to_u32(PyObject* o, const char* name, std::uint32_t& out);
bool to_size(PyObject* o, const char* name, std::size_t& out);
bool to_f32(PyObject* o, const char* name, float& out);
bool to_f64(PyObject* o, const char* name, double& out);
bool to_bool(PyObject* o, const char* name, bool& out);  // bool or NumPy bool only
bool to_string(PyObject* o, const char* name, std::string& out);
// A tuple copy of a sequence that is not a str, bytes or bytearray; TypeError naming the argument
// and what was expected otherwise. Items are read from the copy, so converting one cannot change
// the sequence under the reader.
Ref sequence_copy(PyObject* o, const char* name, const char* what);
// A sequence (not str) of sequences of numbers, each converted as by float().
bool to_float_rows(PyObject* o, const char* name, std::vector<std::vector<float>>& out);
// A sequence (not str) of non-negative integers that fit 64 bits.
bool to_u64_list(PyObject* o, const char* name, std::vector<std::uint64_t>& out);

// Records: a parameter documented as a list of tuples takes any sequence (not str) whose items
// are sequences (not str) of exactly as many fields as the record has. for_each_record converts
// the records in order, each field by the converter of its type (unsigned integers as by to_u32 or
// to_u64, floats as by float()), and hands each record's values to `consume`; the first failure
// raises, naming the argument, the item and the field. Records and fields are read from tuple
// copies, so a converter that changes the caller's lists cannot pull items from under it.
Ref record_sequence(PyObject* o, const char* name, std::size_t arity);
Ref record_fields(PyObject* record, const char* name, Py_ssize_t item, std::size_t arity);
bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field,
                  std::uint32_t& out);
bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field,
                  std::uint64_t& out);
bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field, float& out);
bool record_field(PyObject* o, const char* name, Py_ssize_t item, std::size_t field, double& out);

template <class... Fields, class F>
bool for_each_record(PyObject* o, const char* name, F&& consume) {
  constexpr std::size_t arity = sizeof...(Fields);
  Ref records = record_sequence(o, name, arity);
  if (!records) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(records.get());
  for (Py_ssize_t item = 0; item < count; ++item) {
    Ref fields = record_fields(PyTuple_GET_ITEM(records.get(), item), name, item, arity);
    if (!fields) return false;
    std::tuple<Fields...> values;
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (record_field(PyTuple_GET_ITEM(fields.get(), I), name, item, I, std::get<I>(values)) &&
              ...);
    }(std::index_sequence_for<Fields...>{});
    if (!ok) return false;
    std::apply(consume, values);
  }
  return true;
}

// Converters for optional parameters: keep `out` (the default) when the slot is absent.
template <class T, class F>
bool optional_arg(PyObject* slot, const char* name, T& out, F convert) {
  return slot == nullptr || convert(slot, name, out);
}

// ---- Borrows -------------------------------------------------------------------------------

// Per-object borrow state: a count of shared holders, or -1 while held exclusively. Every change
// is one compare-and-swap, so shared and exclusive holders stay exclusive even when calls on one
// object run truly in parallel (the module does not need the interpreter lock). A conflicting call
// fails at once instead of waiting. The try_/release_ members touch no Python state and may be
// used from any thread.
struct BorrowFlag {
  std::atomic<Py_ssize_t> state{0};

  BorrowFlag() = default;
  // A new object's flag is copied or assigned from a fresh one while the object is built, before
  // any other thread can reach it.
  BorrowFlag(const BorrowFlag& other) noexcept
      : state(other.state.load(std::memory_order_relaxed)) {}
  BorrowFlag& operator=(const BorrowFlag& other) noexcept {
    state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Adds a shared holder unless the object is held exclusively.
  bool try_acquire_shared() noexcept {
    Py_ssize_t seen = state.load(std::memory_order_relaxed);
    while (seen >= 0) {
      if (state.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Takes the object exclusively when nobody holds it.
  bool try_acquire_exclusive() noexcept {
    Py_ssize_t expected = 0;
    return state.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void release_shared() noexcept { state.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() noexcept { state.store(0, std::memory_order_release); }
};

class Borrow {
 public:
  // Returns an inactive borrow and raises RuntimeError naming `object_name` on conflict.
  static Borrow shared(BorrowFlag& flag, const char* object_name);
  static Borrow exclusive(BorrowFlag& flag, const char* object_name);
  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), excl_(o.excl_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow();
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  Borrow(BorrowFlag* flag, bool excl) : flag_(flag), excl_(excl) {}
  BorrowFlag* flag_;
  bool excl_;
};

// ---- The interpreter lock --------------------------------------------------------------------

// Releases the interpreter lock for the life of the object and takes it back when the object goes,
// also when an exception passes. Only core work on memory the call owns or holds a reference to
// may run meanwhile: no Python API at all.
class ReleasedInterpreterLock {
 public:
  ReleasedInterpreterLock() : state_(PyEval_SaveThread()) {}
  ReleasedInterpreterLock(const ReleasedInterpreterLock&) = delete;
  ReleasedInterpreterLock& operator=(const ReleasedInterpreterLock&) = delete;
  ~ReleasedInterpreterLock() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Runs work() without the interpreter lock and returns its result with the lock held again.
template <class F>
auto without_interpreter_lock(F&& work) {
  const ReleasedInterpreterLock released;
  return work();
}

// ---- Results and errors --------------------------------------------------------------------

// Raises the Python exception for a core error and returns nullptr.
PyObject* raise(const Error& error);
inline PyObject* raise(const Status& status) {
  return raise(status.error());
}
PyObject* raise_value_error(const std::string& message);

// The module's internal-error exception class (derives directly from BaseException).
PyObject* internal_error_type();
bool create_internal_error_type();
// For a second extension module: adopts qov_native._core's internal-error class, so that both
// modules raise the same class. False with an exception set when _core cannot be imported.
bool adopt_core_internal_error_type();

// Turns a C++ exception escaping the core (allocation failure and the like) into a Python one.
PyObject* raise_current_exception();

PyObject* new_int(std::uint64_t v);
PyObject* new_float(float v);
PyObject* new_bool(bool v);
PyObject* new_string(const std::string& s);
PyObject* none();

// ---- Interruption --------------------------------------------------------------------------

// The stop source of a call from Python: the core's long loops ask it between units of work on the
// calling thread. Pending signals are handled there (their handlers run as Python code); a handler
// that raises, as the default SIGINT handler does with KeyboardInterrupt, stops the call, and its
// exception is kept until the call returns. A call that let go of the interpreter takes it back
// for the check, at most once per kAskInterval and only on the main thread (the only one whose
// signal handlers run), so its work is not slowed by waiting for the lock.
class SignalStop final : public StopSource {
 public:
  SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  ~SignalStop() override;
  bool stop_requested() override;
  // Sets the kept exception again as the current one (KeyboardInterrupt if none was kept).
  void restore();

 private:
  // Handles pending signals with the interpreter held; true when a handler raised.
  bool check_signals();

  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  bool main_thread_ = false;
  std::int64_t last_ask_ns_ = 0;
};

// Makes the enclosing binding call interruptible: the outermost one on a thread installs a
// SignalStop for the core; nested ones leave it in place.
class InterruptibleCall {
 public:
  InterruptibleCall();
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;
  ~InterruptibleCall();
  // The call's result, or, when the call was asked to stop, nullptr with the exception that
  // stopped it: whatever the call produced is dropped.
  PyObject* finish(PyObject* result);

 private:
  SignalStop source_;
  std::optional<Interruption> interruption_;  // set when this call installed it
};

// True when the call running on this thread has been asked to stop (without asking again); a
// mutation checks it before it keeps its result.
inline bool call_stopped() {
  const Interruption* i = current_interruption();
  return i != nullptr && i->stopped();
}

// Runs a binding body, converting any C++ exception into a Python exception. The body is
// interruptible: the core's long loops stop when a signal handler raises.
template <class F>
PyObject* guarded(F&& body) noexcept {
  InterruptibleCall call;
  PyObject* result;
  try {
    result = body();
  } catch (...) {
    result = raise_current_exception();
  }
  return call.finish(result);
}

// Runs `body` on `value` while the object's borrow flag is held: shared readers get a const
// reference, the exclusive holder a mutable one. A conflicting borrow raises RuntimeError naming
// the object, and C++ exceptions from the body become Python exceptions. Every bound class reaches
// its native object through this one helper.
enum class Access { kShared, kExclusive };

template <Access A, class T, class F>
PyObject* with_borrow(BorrowFlag& flag, const char* object_name, T& value, F&& body) {
  return guarded([&]() -> PyObject* {
    if constexpr (A == Access::kShared) {
      const Borrow borrow = Borrow::shared(flag, object_name);
      if (!borrow) return nullptr;
      return body(static_cast<const T&>(value));
    } else {
      const Borrow borrow = Borrow::exclusive(flag, object_name);
      if (!borrow) return nullptr;
      return body(value);
    }
  });
}

}  // namespace qov::py
