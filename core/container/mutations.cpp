// The QOV2 mutations. Each one writes its new batches (if any) where the data area ends, then the
// re-encoded footer and the trailer after them, and cuts the file there; compaction rewrites the
// whole file beside the original and renames it over it. A failed mutation leaves the record as
// it was before the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/container/file_io.hpp"
#include "core/container/footer_codec.hpp"
#include "core/container/qov_file.hpp"

namespace qov {
namespace {

// The fields a mutation changes, saved so that a failed call leaves the object as it was.
struct Snapshot {
  std::vector<BatchLocation> base_batches;
  std::vector<BatchLocation> overflow_batches;
  std::vector<FieldLayer> field_layers;
  std::map<std::string, std::string> metadata;
  std::uint64_t total_items;
  std::uint64_t data_end;

  explicit Snapshot(const QovFile& f)
      : base_batches(f.base_batches),
        overflow_batches(f.overflow_batches),
        field_layers(f.field_layers),
        metadata(f.metadata),
        total_items(f.total_items),
        data_end(f.data_end) {}

  void restore(QovFile& f) {
    f.base_batches = std::move(base_batches);
    f.overflow_batches = std::move(overflow_batches);
    f.field_layers = std::move(field_layers);
    f.metadata = std::move(metadata);
    f.total_items = total_items;
    f.data_end = data_end;
  }
};

// Runs `change`, which updates the record and writes the file; when it fails, the fields a
// mutation changes are put back as they were.
template <class Change>
Status with_rollback(QovFile& f, Change&& change) {
  Snapshot saved(f);
  Status done = change();
  if (!done.is_ok()) saved.restore(f);
  return done;
}

Status require_qov2(const QovFile& f, const char* operation) {
  if (f.format_version == 2) return Status::ok();
  return io_error(std::string(operation) + " requires QOV2; this QOV" +
                  std::to_string(f.format_version) +
                  " file is read-only in native \u2014 rewrite it with format_version=2 to enable "
                  "mutation");
}

// Opens the file for reading and writing in place (no creation, no truncation). The write
// position is data_end, which must lie past the 8-byte header.
Result<Fd> open_in_place(const QovFile& f) {
  QOV_ASSIGN_OR_RETURN(Fd fd, open_file(f.path, O_RDWR));
  if (f.data_end < kQov2DataStart) {
    return io_error("Footer offset " + std::to_string(f.data_end) +
                    " lies inside the QOV2 header; refusing to write");
  }
  return fd;
}

// Writes the footer and the trailer (footer_offset, footer_len) at `pos` and cuts the file after
// them.
Status write_footer_at(const Fd& fd, std::uint64_t pos, const Bytes& footer) {
  QOV_RETURN_IF_ERROR(write_all_at(fd, pos, footer.data(), footer.size()));
  std::uint8_t trailer[kQov2TrailerSize];
  store_u64(trailer, pos);
  store_u64(trailer + 8, footer.size());
  const std::uint64_t trailer_pos = pos + footer.size();
  QOV_RETURN_IF_ERROR(write_all_at(fd, trailer_pos, trailer, sizeof trailer));
  return truncate_at(fd, trailer_pos + kQov2TrailerSize);
}

// Writes `batches` back to back from `pos`, then the footer and trailer.
Status write_tail(const Fd& fd, std::uint64_t pos, const std::vector<ByteView>& batches,
                  const Bytes& footer) {
  for (const ByteView batch : batches) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(batch.data());
    QOV_RETURN_IF_ERROR(write_all_at(fd, pos, data, batch.size()));
    pos += batch.size();
  }
  return write_footer_at(fd, pos, footer);
}

// Copies `length` bytes from `from` at `src` to `to` at `dst` through `buffer`.
Status copy_range(const Fd& from, std::uint64_t src, const Fd& to, std::uint64_t dst,
                  std::uint64_t length, Bytes& buffer) {
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    QOV_RETURN_IF_ERROR(read_exact_at(from, src + done, buffer.data(), n));
    QOV_RETURN_IF_ERROR(write_all_at(to, dst + done, buffer.data(), n));
    done += n;
  }
  return Status::ok();
}

}  // namespace

Status QovFile::append_items(const std::vector<ByteView>& batches,
                             const std::vector<std::uint32_t>& num_rows) {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "append_items"));
  if (batches.size() != num_rows.size()) {
    return io_error("append_items: batch_data has " + std::to_string(batches.size()) +
                    " entries but num_rows has " + std::to_string(num_rows.size()));
  }
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
  return with_rollback(*this, [&]() -> Status {
    const std::uint64_t start = data_end;
    std::uint64_t pos = start;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      overflow_batches.push_back({pos - kQov2DataStart, batches[i].size(), num_rows[i]});
      pos += batches[i].size();
      total_items += num_rows[i];
    }
    data_end = pos;
    QOV_ASSIGN_OR_RETURN(const Bytes footer, encode_footer(*this));
    return write_tail(fd, start, batches, footer);
  });
}

Status QovFile::append_field_layer(const std::string& name,
                                   const std::vector<FieldDescriptor>& fields,
                                   const std::vector<ByteView>& batches) {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "append_field_layer"));
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
  return with_rollback(*this, [&]() -> Status {
    const std::uint64_t start = data_end;
    std::uint64_t pos = start;
    FieldLayer layer{name, fields, {}};
    for (const ByteView batch : batches) {
      layer.batches.push_back({pos - kQov2DataStart, batch.size(), 0});
      pos += batch.size();
    }
    data_end = pos;
    field_layers.push_back(std::move(layer));
    QOV_ASSIGN_OR_RETURN(const Bytes footer, encode_footer(*this));
    return write_tail(fd, start, batches, footer);
  });
}

Status QovFile::update_metadata(const std::vector<std::pair<std::string, std::string>>& updates) {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "update_metadata"));
  return with_rollback(*this, [&]() -> Status {
    for (const auto& [key, value] : updates) metadata.insert_or_assign(key, value);
    QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
    QOV_ASSIGN_OR_RETURN(const Bytes footer, encode_footer(*this));
    return write_footer_at(fd, data_end, footer);
  });
}

Status QovFile::update_tree() {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "update_tree"));
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
  QOV_ASSIGN_OR_RETURN(const Bytes footer, encode_footer(*this));
  return write_footer_at(fd, data_end, footer);
}

Status QovFile::compact() {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "compact"));
  if (overflow_batches.empty()) return Status::ok();

  // Every batch to be copied, in output order: base, former overflow, then each field layer's.
  std::vector<BatchLocation> sources(base_batches);
  sources.insert(sources.end(), overflow_batches.begin(), overflow_batches.end());
  for (const FieldLayer& layer : field_layers) {
    sources.insert(sources.end(), layer.batches.begin(), layer.batches.end());
  }

  // All batches must be readable before the temporary file is created: check every range
  // against the file as it is now, without reading the batches into memory.
  QOV_ASSIGN_OR_RETURN(const Fd source, open_file(path, O_RDONLY));
  QOV_ASSIGN_OR_RETURN(const struct stat source_stat, stat_fd(source));
  const auto size = static_cast<std::uint64_t>(source_stat.st_size);
  for (const BatchLocation& b : sources) {
    if (b.length == 0) continue;
    if (!batch_range_in_file(data_start, b.offset, b.length, size)) {
      return io_error(kFillWholeBuffer);
    }
  }

  return with_rollback(*this, [&]() -> Status {
    // New locations: everything back to back from offset 0 of the data area.
    std::uint64_t running = 0;
    auto relocate = [&running](const BatchLocation& b) {
      const BatchLocation moved{running, b.length, b.num_rows};
      running += b.length;
      return moved;
    };
    std::vector<BatchLocation> new_base;
    new_base.reserve(base_batches.size() + overflow_batches.size());
    for (const BatchLocation& b : base_batches) new_base.push_back(relocate(b));
    for (const BatchLocation& b : overflow_batches) new_base.push_back(relocate(b));
    std::vector<FieldLayer> new_layers;
    new_layers.reserve(field_layers.size());
    for (const FieldLayer& layer : field_layers) {
      FieldLayer moved{layer.name, layer.fields, {}};
      for (const BatchLocation& b : layer.batches) moved.batches.push_back(relocate(b));
      new_layers.push_back(std::move(moved));
    }
    base_batches = std::move(new_base);
    field_layers = std::move(new_layers);
    overflow_batches.clear();
    data_end = kQov2DataStart + running;
    QOV_ASSIGN_OR_RETURN(const Bytes footer, encode_footer(*this));

    const std::string temp = compaction_temp_path(path);
    bool created = false;
    auto write_temp = [&]() -> Status {
      QOV_ASSIGN_OR_RETURN(Fd out, open_file(temp, O_WRONLY | O_CREAT, 0666));
      created = true;
      QOV_ASSIGN_OR_RETURN(const struct stat out_stat, stat_fd(out));
      if (out_stat.st_dev == source_stat.st_dev && out_stat.st_ino == source_stat.st_ino) {
        created = false;  // it is the container itself: never remove it
        return io_error("Compaction's temporary file " + temp + " is the container itself");
      }
      QOV_RETURN_IF_ERROR(truncate_at(out, 0));
      // The rewritten file keeps the original's permission bits.
      if (::fchmod(out.get(), source_stat.st_mode & 07777) != 0) return last_os_error();
      static constexpr std::uint8_t kHeader[8] = {'Q', 'O', 'V', '2', 0, 0, 0, 0};
      QOV_RETURN_IF_ERROR(write_all_at(out, 0, kHeader, sizeof kHeader));
      Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, running)));
      std::uint64_t pos = kQov2DataStart;
      for (const BatchLocation& b : sources) {
        QOV_RETURN_IF_ERROR(copy_range(source, data_start + b.offset, out, pos, b.length, buffer));
        pos += b.length;
      }
      QOV_RETURN_IF_ERROR(write_footer_at(out, pos, footer));
      QOV_RETURN_IF_ERROR(out.close());
      if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
      return Status::ok();
    };
    Status done = write_temp();
    if (!done.is_ok() && created) ::unlink(temp.c_str());
    return done;
  });
}

std::string compaction_temp_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > name_start;
  return (has_extension ? path.substr(0, dot) : path) + ".qov.compact.tmp";
}

}  // namespace qov
