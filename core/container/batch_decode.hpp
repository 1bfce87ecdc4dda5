// Decoding one container batch: an Arrow IPC stream whose record batches carry an `item_index`
// column (UInt32) and an `embedding` column (fixed-size list of Float16 or Float32). Bodies
// compressed with the LZ4-frame or Zstandard codec are decompressed by the Arrow reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace qov {

// An allocator whose containers leave new elements uninitialised where they would value-initialise
// them (resize), so a buffer about to be overwritten whole is not zero-filled first.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The most decompressed bytes a batch's compressed buffers may claim, all together, per byte the
// batch occupies in the file. Arrow allocates a buffer's claimed length before it decompresses
// into it, so without a bound a few kilobytes of a highly compressible stream (zeros, say) could
// claim gigabytes. Embeddings compress far less (a batch of ten distinct rows repeated thousands
// of times, with their item ids, about 130:1); only thousands of identical wide rows (all zeros,
// say) pass it. Every decoder refuses a batch past it before anything is decompressed.
inline constexpr std::uint64_t kMaxDecompressionRatio = 1000;

// Decoded rows: every element is written by the decoder before anything reads it.
using FloatBuffer = std::vector<float, UninitialisedAllocator<float>>;

struct DecodedBatch {
  std::vector<std::uint32_t> items;  // item_index values in row order
  FloatBuffer embeddings;            // row-major, dim values per row, not normalised
};

// Decodes the whole stream, concatenating its record batches in order. Float16 values are widened
// exactly. Failures are invalid-value errors with the reader's or the column check's message; an
// embedding list size other than `dim` is refused as well, and so is a compressed buffer claiming
// more decompressed bytes than its record batch's rows can hold or than kMaxDecompressionRatio
// allows the stream, before it is decompressed.
Result<DecodedBatch> decode_contiguous(const std::uint8_t* data, std::size_t size, std::size_t dim);

// A batch whose rows are either read where they lie in the caller's bytes or decoded.
struct BatchRows {
  // Decoded: item_index values in row order and the rows, row-major, dim values per row, not
  // normalised (Float16 values widened). Both empty when the batch is read in place.
  std::vector<std::uint32_t> items;
  FloatBuffer embeddings;
  // In place: the item ids and the rows (float32, or float16 when `half`; row r starts at
  // r x dim values) of the stream's one record batch with rows, where they lie in the caller's
  // bytes; null when decoded.
  const std::uint32_t* ids_in_place = nullptr;
  const void* values_in_place = nullptr;
  bool half = false;
  std::size_t rows_in_place = 0;

  bool in_place() const { return values_in_place != nullptr; }
};

// Decodes the stream as decode_contiguous does (the same checks and failures), but leaves the
// rows where they lie in `data` when the stream holds one record batch with rows and its item
// ids and values (an uncompressed body, float32 or float16) lie inside `data`, aligned to their
// type; otherwise (compressed bodies, several record batches with rows) every row is decoded as
// decode_contiguous does.
Result<BatchRows> decode_in_place(const std::uint8_t* data, std::size_t size, std::size_t dim);

// The item_index column (UInt32, no nulls) of every record batch of the stream, in order; other
// columns are not read. Failures as decode_contiguous reports them.
Result<std::vector<std::uint32_t>> decode_item_ids(const std::uint8_t* data, std::size_t size);

// IEEE binary16 -> binary32, exact: signs, subnormals, infinities and NaN payloads are kept.
float widen_half(std::uint16_t h);

// Widens `count` binary16 values into `out`, exactly as widen_half does for each one.
void widen_halves(const std::uint16_t* in, std::size_t count, float* out);

}  // namespace qov
