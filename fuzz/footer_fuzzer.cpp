// Fuzz target: a container footer as a reader meets it. The bytes go through the FlatBuffers
// verifier and the audit, then the decoded tree through the checks the searchers run before
// routing, and finally back through the encoder the mutations use, with the checksum record the
// footer carries read as a verifying searcher reads it and kept as the mutations keep it.
#include <cstddef>
#include <cstdint>

#include "core/container/checksums.hpp"
#include "core/container/footer_codec.hpp"
#include "core/search/container_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A data area of 1 MiB before the footer, so batch locations are judged against a real range.
  constexpr std::uint64_t kDataEnd = qov::kQov2DataStart + (std::uint64_t{1} << 20);
  qov::Result<qov::QovFile> decoded =
      qov::decode_footer(data, size, "fuzz.qov", 2, qov::kQov2DataStart, kDataEnd);
  (void)qov::footer_checksums(data, size);
  if (!decoded.is_ok()) return 0;
  qov::QovFile& file = decoded.value();
  (void)qov::validate_tree(file.tree, file.embedding_dim, file.base_batches.size());
  (void)qov::encode_footer(file);
  qov::Result<std::optional<qov::Checksums>> sums = qov::file_checksums(file);
  if (sums.is_ok() && sums.value()) (void)qov::encode_footer_with_checksums(file, *sums.value());
  return 0;
}
