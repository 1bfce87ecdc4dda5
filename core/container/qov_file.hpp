// The .qov container: an embedding corpus stored as Arrow IPC stream batches plus a FlatBuffers
// footer (root table Index) that carries the LSH tree, the batch locations, the build parameters,
// string metadata and field layers.
//
// Versions, told apart by the magic at offset 0:
//   QOV2  "QOV2", 4 zero bytes, batches from byte 8, footer, then footer_offset and footer_len
//         (u64 little-endian each) as a 16-byte trailer. The only writable version.
//   QOV1  "QOV1", footer_len (u64) at 4, a 16-byte header, the footer, batches from the next
//         4096-byte boundary. Read-only.
//   QOV3  as QOV1 with a 32-byte header and num_chunks (u16) at 12. Read-only.
// Batch offsets count from data_start (8 for QOV2). A QovFile holds no open file: every read or
// write reopens the file by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/container/lsh_tree.hpp"

namespace qov {

inline constexpr std::uint64_t kQov2DataStart = 8;
inline constexpr std::uint64_t kQov2TrailerSize = 16;
inline constexpr std::uint64_t kDataAlignment = 4096;

struct BatchLocation {
  std::uint64_t offset = 0;  // counted from data_start
  std::uint64_t length = 0;
  std::uint32_t num_rows = 0;
};

struct FieldDescriptor {
  std::string name;
  std::string arrow_type;
};

struct FieldLayer {
  std::string name;
  std::vector<FieldDescriptor> fields;
  std::vector<BatchLocation> batches;
};

// Defaults are the ones used when a footer has no build parameters at all.
struct BuildParams {
  std::uint8_t max_depth = 10;
  std::uint8_t num_bits = 3;
  std::uint32_t min_leaf_size = 4;
  std::uint64_t seed = 42;
  std::string quantization = "float16";
  std::string compression = "none";
};

// What a handle last saw of its QOV2 file: which file (device and inode, so that a compaction's
// rename shows), its length and its footer. A mutation through the handle first checks that the
// file still matches, so it never writes over what another handle or process wrote since.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t footer_offset = 0;
  std::uint64_t footer_len = 0;
  std::uint64_t footer_hash = 0;
};

// A borrowed byte string (one batch handed to a mutation).
using ByteView = std::string_view;
using Bytes = std::vector<std::uint8_t>;

struct QovFile {
  std::string path;  // exactly as passed to open
  std::uint8_t format_version = 2;
  LshTree tree;
  std::vector<BatchLocation> base_batches;
  std::vector<BatchLocation> overflow_batches;
  std::vector<FieldLayer> field_layers;
  BuildParams build_params;
  std::map<std::string, std::string> metadata;
  std::uint64_t total_items = 0;
  std::uint16_t embedding_dim = 0;
  std::uint64_t data_start = kQov2DataStart;
  // QOV2: where the current footer starts (the next write position); QOV1/QOV3: the file size.
  std::uint64_t data_end = kQov2DataStart;
  // QOV2: the file as this record last read or wrote it.
  FileStamp stamp;

  // Opens any version: reads the magic, locates, verifies and decodes the footer. Opening never
  // writes: a QOV2 file that a mutation left half changed, with a rollback journal that applies
  // to it, is presented as it was before that mutation (core/container/file_guard.hpp).
  static Result<QovFile> open(const std::string& path);

  // Raw bytes of one batch. Indices out of range are refused without reading.
  Result<Bytes> read_base_batch(std::size_t batch_idx) const;
  Result<Bytes> read_overflow_batch(std::size_t batch_idx) const;
  Result<Bytes> read_field_layer_batch(std::size_t layer_idx, std::size_t batch_idx) const;
  // Reads `length` bytes at data_start + offset, refusing (before allocating) a range that runs
  // past the end of the file.
  Result<Bytes> read_batch_data(std::uint64_t offset, std::uint64_t length) const;

  // Overflow rows over total_items, in single precision; 0 for an empty corpus.
  float fragmentation() const;

  // QOV2 mutations. Each one first settles a rollback journal an unfinished mutation left, then
  // rewrites the footer and trailer after the data area and truncates the file there, under an
  // exclusive lock and a rollback journal of its own (core/container/file_guard.hpp), and refuses
  // when the file changed since this record read or wrote it. On failure the object is left as it
  // was before the call, and so is the file (at once, or through its journal when even putting
  // the old bytes back fails).
  Status append_items(const std::vector<ByteView>& batches,
                      const std::vector<std::uint32_t>& num_rows);
  Status append_field_layer(const std::string& name, const std::vector<FieldDescriptor>& fields,
                            const std::vector<ByteView>& batches);
  Status update_metadata(const std::vector<std::pair<std::string, std::string>>& updates);
  Status update_tree();
  // Rewrites the file the path names (symbolic links followed, so a link stays a link) through
  // a temporary file in its directory, turning overflow batches into base batches appended after
  // the existing ones, then renames it over that file. The temporary file gets a name of its own
  // (the file's name, ".compact-", six random characters, ".tmp"), created exclusively and never
  // through a link, so no existing file is ever removed or overwritten; it takes the original's
  // permission bits and is flushed before the rename, and the directory after it. The original
  // file is untouched when compaction fails before the rename; when the directory flush after it
  // fails, the original bytes are put back in the same way.
  Status compact();
};

// The footer a file opens with, located under the shared lock without decoding it: its format
// version, its bytes, and where its batch area starts. For a QOV2 file that a mutation left half
// changed, the footer from before that mutation, as QovFile::open presents the file.
struct FooterBytes {
  std::uint8_t format_version = 0;
  Bytes footer;
  std::uint64_t data_start = 0;
  // QOV2: where the footer starts; QOV1/QOV3: the file's length.
  std::uint64_t data_end = 0;
  // The file's length as presented (for a QOV2 file a mutation left half changed, its length
  // before that mutation).
  std::uint64_t size = 0;
};
Result<FooterBytes> read_footer_bytes(const std::string& path);

}  // namespace qov
