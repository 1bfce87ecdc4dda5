// Sizes computed from caller-supplied counts. An allocation size is a product of counts that each
// look harmless (rows, runs, neighbours); its product can wrap around 2^64 and turn into a small
// buffer that later writes overrun. Every such product goes through these helpers, which refuse a
// size beyond what any allocation could ever request before anything is allocated or changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace qov {

// a * b, or nothing when the product wraps.
inline bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// The number of elements of an array of `a` x `b` values of type T, refused with a ValueError
// naming `what` when the product wraps or its byte size exceeds the largest allocation a process
// can request. A size that passes may still not fit in memory; allocating it then raises
// MemoryError.
template <class T>
Result<std::size_t> array_elements(std::size_t a, std::size_t b, std::string_view what) {
  constexpr std::size_t kMaxElements =
      static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
  std::size_t count = 0;
  if (!checked_mul(a, b, count) || count > kMaxElements) {
    return invalid_value(std::string(what) + " needs " + std::to_string(a) + " x " +
                         std::to_string(b) + " values, more than any allocation can hold");
  }
  return count;
}

}  // namespace qov
