// Errors as values: every fallible core operation returns a Status or a Result<T> carrying a
// kind and the exact user-facing message. The binding maps kinds to Python exceptions in one place.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qov {

enum class ErrorKind {
  kInvalidValue,  // bad input values or state (ValueError)
  kIo,            // container-file failures (OSError)
  kInternal,      // internal consistency check reached by malformed input
  kInterrupted,   // the caller asked the running call to stop (KeyboardInterrupt)
};

struct Error {
  ErrorKind kind;
  std::string message;
  // Where the failure was met, outermost first ("QovFile::open"), added on the way up without
  // touching the kind or the message. The user sees each place followed by ": " before the text.
  std::string context = {};
  // Set when an enclosing operation passes on a failure of a nested one as text: the kind the
  // failure had there. The user sees its name before the message ("OSError: ...") when it differs
  // from the name of the failure raised, which is never named twice.
  std::optional<ErrorKind> nested_kind = {};

  // The same error seen from an enclosing operation.
  Error with_context(std::string where) && {
    context = context.empty() ? std::move(where) : std::move(where) + ": " + context;
    return std::move(*this);
  }
  // The same failure reported by an enclosing operation whose failures are all of kind `outer`;
  // the text is unchanged.
  Error reported_as(ErrorKind outer) && {
    kind = outer;
    return std::move(*this);
  }
  // The failure as an enclosing operation of kind `outer` passes it on, naming its own kind.
  Error nested_in(ErrorKind outer) && {
    nested_kind = kind;
    kind = outer;
    return std::move(*this);
  }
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

#define QOV_CONCAT_INNER(a, b) a##b
#define QOV_CONCAT(a, b) QOV_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result<T> expression from the enclosing function.
#define QOV_RETURN_IF_ERROR(expr)                                       \
  do {                                                                  \
    auto&& qov_status_ = (expr);                                        \
    if (!qov_status_.is_ok()) return ::qov::Error(qov_status_.error()); \
  } while (false)

// Evaluates a Result<T> expression; on success moves its value into `lhs` (a declaration or an
// lvalue), otherwise returns its error from the enclosing function.
#define QOV_ASSIGN_OR_RETURN(lhs, expr) \
  QOV_ASSIGN_OR_RETURN_IMPL(QOV_CONCAT(qov_result_, __LINE__), lhs, expr)
#define QOV_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)        \
  auto result = (expr);                                     \
  if (!result.is_ok()) return ::qov::Error(result.error()); \
  lhs = std::move(result.value())
