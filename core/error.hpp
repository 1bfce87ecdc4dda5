// Errors as values: every fallible core operation returns a Status or a Result<T> carrying a
// kind and the exact user-facing message. The binding maps kinds to Python exceptions in one place.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qov {

enum class ErrorKind {
  kInvalidValue,  // bad input values or state (ValueError)
  kIo,            // container-file failures (OSError)
  kInternal,      // internal consistency check reached by malformed input
};

struct Error {
  ErrorKind kind;
  std::string message;
};

inline Error invalid_value(std::string message) {
  return {ErrorKind::kInvalidValue, std::move(message)};
}

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit on purpose
  static Status ok() { return {}; }
  bool is_ok() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_{ErrorKind::kInternal, {}};
  bool ok_ = true;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit on purpose
  bool is_ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qov
