// Fuzz target: one container batch (an Arrow IPC stream, possibly LZ4- or Zstandard-compressed)
// decoded as the searchers decode it. The first input byte is the container's embedding
// dimension, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/container/batch_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t dim = data[0];
  // The searchers decode batches from their own heap copies of the file's bytes, so the stream
  // starts at an allocation's alignment here too (data + 1 would not).
  const std::vector<std::uint8_t> stream(data + 1, data + size);
  qov::Result<qov::DecodedBatch> decoded =
      qov::decode_contiguous(stream.data(), stream.size(), dim);
  if (!decoded.is_ok()) return 0;
  // Everything decoded must be readable: a row count and values the reader made up out of thin
  // air would show here as an out-of-bounds read.
  const qov::DecodedBatch& batch = decoded.value();
  volatile std::uint64_t sink = 0;
  for (std::uint32_t item : batch.items) sink = sink + item;
  for (float v : batch.embeddings) sink = sink + static_cast<std::uint64_t>(v != v);
  if (batch.embeddings.size() != batch.items.size() * dim) __builtin_trap();
  return 0;
}
