/*
 * Opens .qov container files of any version by reading the magic, locating the footer bytes under
 * a shared lock, then decoding them, and reads batch bytes back by offset. locate_locked yields a
 * Located record that both QovFile::open and read_footer_bytes consume, so the two present a file
 * the same way, including a QOV2 file with a pending rollback journal. A QovFile keeps only the
 * path, and each batch read reopens the file and checks the requested range against the current
 * file size before allocating.
 */
#include "core/container/qov_file.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "core/container/file_guard.hpp"
#include "core/container/file_io.hpp"
#include "core/container/footer_codec.hpp"

namespace qov {
namespace {

// Reads a footer of `len` bytes at `pos`, refusing (before allocating) one that runs past the end
// of the file or exceeds what FlatBuffers can address.
// Refuses a footer that exceeds what FlatBuffers can address.
Status check_footer_size(std::uint64_t len) {
  // The bound is exclusive, so a length equal to kMaxFooterSize is refused too.
  if (len < kMaxFooterSize) return Status::ok();
  return io_error(std::string(kParseError) + "footer of " + std::to_string(len) +
                  " bytes exceeds the 2 GiB FlatBuffers limit");
}

Result<Bytes> read_footer(const Fd& fd, std::uint64_t pos, std::uint64_t len, std::uint64_t size) {
  if (len == 0) return Bytes{};  // reading nothing never runs past the end; verification refuses it
  // The range check comes before the size check, so a trailer claiming a huge footer in a small
  // file is refused as a short read, without allocating.
  if (!range_in_file(pos, len, size)) return io_error(kFillWholeBuffer);
  QOV_RETURN_IF_ERROR(check_footer_size(len));
  // len is below kMaxFooterSize here, so the narrowing cast keeps its value.
  Bytes footer(static_cast<std::size_t>(len));
  QOV_RETURN_IF_ERROR(read_exact_at(fd, pos, footer.data(), footer.size()));
  return footer;
}

// Escapes a string the way a debug representation shows it: in double quotes, with backslashes,
// quotes and control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default: {
        char buf[16];
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters U+0080..U+009F.
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
          out += buf;
          // Skips the continuation byte that was just printed.
          ++i;
        } else {
          // Other bytes, including those of multibyte UTF-8 sequences, are copied unchanged.
          out += static_cast<char>(c);
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ---- Opening -----------------------------------------------------------------------------------

namespace {

// A footer located under the shared lock, not yet decoded.
struct Located {
  // 1, 2 or 3, taken from the magic.
  std::uint8_t version = 0;
  Bytes footer;
  std::uint64_t data_start = 0;
  // QOV2: where the footer starts; QOV1/QOV3: the file size.
  std::uint64_t data_end = 0;
  // QOV2: the file as presented.
  FileStamp stamp;
};

// Locates the footer of the file `fd` holds under a shared lock. A QOV2 file with a rollback
// journal that applies to it is presented as it was before the journal's mutation: its footer
// comes from the journal, every batch it names lies before the bytes the mutation changed.
Result<Located> locate_locked(const std::string& path, const Fd& fd) {
  // The size comes from the open descriptor, so every range check below uses the file that fd
  // holds.
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(fd));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Four bytes are needed just to read the magic.
  if (size < 4) return io_error("File too small for a QOV magic");
  std::uint8_t magic[4];
  QOV_RETURN_IF_ERROR(read_exact_at(fd, 0, magic, 4));
  Located at;

  if (std::memcmp(magic, "QOV2", 4) == 0) {
    at.version = 2;
    at.data_start = kQov2DataStart;
    // A pending journal means a mutation was left half done, so the footer and lengths on disk are
    // not used.
    QOV_ASSIGN_OR_RETURN(JournalFinding journal, inspect_journal(path, fd));
    if (journal.state == JournalState::kPending) {
      QOV_RETURN_IF_ERROR(check_footer_size(journal.old_footer.size()));
      at.footer = std::move(journal.old_footer);
      // old_footer_offset is a separate field from the moved footer, so it is still intact here.
      at.data_end = journal.old_footer_offset;
      // The stamp records the pre-mutation length, not the current one, so the handle matches the
      // file as it is presented.
      at.stamp = stamp_of(st, journal.old_size, at.data_end, at.footer);
      return at;
    }
    // 8 bytes of magic and padding plus the 16-byte trailer make 24 bytes, the least a QOV2 file
    // can hold.
    if (size < kQov2DataStart + kQov2TrailerSize) return io_error("File too small for QOV2");
    std::uint8_t trailer[kQov2TrailerSize];
    // The trailer is the last 16 bytes: footer_offset, then footer_len.
    QOV_RETURN_IF_ERROR(read_exact_at(fd, size - kQov2TrailerSize, trailer, sizeof trailer));
    const std::uint64_t footer_offset = load_u64(trailer);
    const std::uint64_t footer_len = load_u64(trailer + 8);
    QOV_ASSIGN_OR_RETURN(at.footer, read_footer(fd, footer_offset, footer_len, size));
    at.data_end = footer_offset;
    at.stamp = stamp_of(st, size, footer_offset, at.footer);
    return at;
  }

  if (std::memcmp(magic, "QOV1", 4) == 0) {
    at.version = 1;
  } else if (std::memcmp(magic, "QOV3", 4) == 0) {
    at.version = 3;
  } else {
    return io_error("Invalid magic: expected QOV1/QOV2/QOV3, got [" + std::to_string(magic[0]) +
                    ", " + std::to_string(magic[1]) + ", " + std::to_string(magic[2]) + ", " +
                    std::to_string(magic[3]) + "]");
  }
  // QOV3 has a 32-byte header and QOV1 a 16-byte one; both store footer_len at offset 4.
  const std::uint64_t header_len = at.version == 3 ? 32 : 16;
  const std::string label = "QOV" + std::to_string(at.version);
  if (size < header_len) return io_error("File too small for " + label + " header");
  std::uint8_t len_bytes[8];
  QOV_RETURN_IF_ERROR(read_exact_at(fd, 4, len_bytes, 8));
  const std::uint64_t footer_len = load_u64(len_bytes);
  if (at.version == 3) {
    std::uint8_t chunk_bytes[2];
    QOV_RETURN_IF_ERROR(read_exact_at(fd, 12, chunk_bytes, 2));
    // num_chunks is a little-endian u16, so bytes 03 00 give 3 and are refused, while 0 and 1 are
    // accepted.
    const unsigned num_chunks = chunk_bytes[0] | (unsigned{chunk_bytes[1]} << 8);
    if (num_chunks > 1) {
      return io_error("QOV3 file is split into " + std::to_string(num_chunks) +
                      " chunks; only single-chunk QOV3 is supported \u2014 concatenate the .qov.N "
                      "chunks first");
    }
  }
  // The footer immediately follows the header.
  QOV_ASSIGN_OR_RETURN(at.footer, read_footer(fd, header_len, footer_len, size));
  // footer_len fits in the file, so the sum cannot overflow.
  const std::uint64_t end = header_len + footer_len;
  // Rounds up to the next 4096-byte boundary: a 16-byte header and a 5000-byte footer end at 5016,
  // so batches start at 8192.
  at.data_start = (end + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
  at.data_end = size;
  return at;
}

Result<Located> locate(const std::string& path) {
  // lock_path opens fd with a shared lock, and fd stays open until every read in locate_locked has
  // finished.
  QOV_ASSIGN_OR_RETURN(const Fd fd, lock_path(path, O_RDONLY, LockMode::kShared));
  return locate_locked(path, fd);
}

}  // namespace

Result<QovFile> QovFile::open(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const Located at, locate(path));
  QOV_ASSIGN_OR_RETURN(QovFile f, decode_footer(at.footer.data(), at.footer.size(), path,
                                                at.version, at.data_start, at.data_end));
  // Only QOV2 files carry a stamp, since only they can be mutated; other versions keep the
  // default.
  if (at.version == 2) {
    f.stamp = at.stamp;
  } else if (f.build_params.compression != "none") {
    return io_error("QOV" + std::to_string(at.version) +
                    " file has compression=" + quoted(f.build_params.compression) +
                    "; only uncompressed batches are supported by the native reader");
  }
  return f;
}

Result<FooterBytes> read_footer_bytes(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(Located at, locate(path));
  // For QOV2 the stamp's size is the pre-mutation length when a journal is pending; for QOV1/QOV3
  // data_end already equals the file size.
  const std::uint64_t size = at.version == 2 ? at.stamp.size : at.data_end;
  return FooterBytes{at.version, std::move(at.footer), at.data_start, at.data_end, size};
}

// ---- Reading -----------------------------------------------------------------------------------

Result<Bytes> QovFile::read_batch_data(std::uint64_t offset, std::uint64_t length) const {
  // The file is opened before the length check, so a missing file fails even when length is 0.
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_file(path, O_RDONLY));
  if (length == 0) return Bytes();
  QOV_ASSIGN_OR_RETURN(const std::uint64_t size, file_size(fd));
  // The range is checked against the current file size before the buffer is allocated.
  if (!batch_range_in_file(data_start, offset, length, size)) return io_error(kFillWholeBuffer);
  Bytes out(static_cast<std::size_t>(length));
  // Batch offsets count from data_start, not from the start of the file.
  QOV_RETURN_IF_ERROR(read_exact_at(fd, data_start + offset, out.data(), out.size()));
  return out;
}

Result<Bytes> QovFile::read_base_batch(std::size_t batch_idx) const {
  if (batch_idx >= base_batches.size()) {
    return io_error("base batch index " + std::to_string(batch_idx) + " out of range (" +
                    std::to_string(base_batches.size()) + " base batches)");
  }
  const BatchLocation& b = base_batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

Result<Bytes> QovFile::read_overflow_batch(std::size_t batch_idx) const {
  if (batch_idx >= overflow_batches.size()) {
    return io_error("overflow batch index " + std::to_string(batch_idx) + " out of range (" +
                    std::to_string(overflow_batches.size()) + " overflow batches)");
  }
  const BatchLocation& b = overflow_batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

Result<Bytes> QovFile::read_field_layer_batch(std::size_t layer_idx, std::size_t batch_idx) const {
  if (layer_idx >= field_layers.size()) {
    return io_error("field layer index " + std::to_string(layer_idx) + " out of range (" +
                    std::to_string(field_layers.size()) + " field layers)");
  }
  const FieldLayer& layer = field_layers[layer_idx];
  if (batch_idx >= layer.batches.size()) {
    return io_error("batch index " + std::to_string(batch_idx) + " out of range (field layer " +
                    std::to_string(layer_idx) + " has " + std::to_string(layer.batches.size()) +
                    " batches)");
  }
  const BatchLocation& b = layer.batches[batch_idx];
  return read_batch_data(b.offset, b.length);
}

float QovFile::fragmentation() const {
  // An empty corpus returns 0 instead of dividing by zero.
  if (total_items == 0) return 0.0f;
  std::uint64_t overflow_rows = 0;
  // Summing into a u64 keeps many u32 row counts from overflowing.
  for (const BatchLocation& b : overflow_batches) overflow_rows += b.num_rows;
  // For example, 250 overflow rows out of 1000 items give 0.25.
  return static_cast<float>(overflow_rows) / static_cast<float>(total_items);
}

}  // namespace qov
