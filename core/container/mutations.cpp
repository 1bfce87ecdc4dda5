// The QOV2 mutations. Each one writes its new batches (if any) where the data area ends, then the
// re-encoded footer and the trailer after them, and cuts the file there; compaction rewrites the
// whole file beside the original and renames it over it. All of them hold the container's
// exclusive lock, settle a journal a dead mutation left, and refuse when the file is no longer
// the one this record read or last wrote (file_guard.hpp). A failed mutation leaves the record
// as it was before the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "core/container/checksums.hpp"
#include "core/container/file_guard.hpp"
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
  FileStamp stamp;

  explicit Snapshot(const QovFile& f)
      : base_batches(f.base_batches),
        overflow_batches(f.overflow_batches),
        field_layers(f.field_layers),
        metadata(f.metadata),
        total_items(f.total_items),
        data_end(f.data_end),
        stamp(f.stamp) {}

  void restore(QovFile& f) {
    f.base_batches = std::move(base_batches);
    f.overflow_batches = std::move(overflow_batches);
    f.field_layers = std::move(field_layers);
    f.metadata = std::move(metadata);
    f.total_items = total_items;
    f.data_end = data_end;
    f.stamp = stamp;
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

// Opens the file for reading and writing in place (no creation, no truncation) under the
// exclusive lock, once any journal is settled and the file is known to be the one this record
// describes. The write position is data_end, which must lie past the 8-byte header.
Result<Fd> open_in_place(const QovFile& f) {
  QOV_ASSIGN_OR_RETURN(Fd fd, lock_path(f.path, O_RDWR, LockMode::kExclusive));
  QOV_RETURN_IF_ERROR(settle_journal(f.path, fd));
  if (f.data_end < kQov2DataStart) {
    return io_error("Footer offset " + std::to_string(f.data_end) +
                    " lies inside the QOV2 header; refusing to write");
  }
  QOV_RETURN_IF_ERROR(check_unchanged(f, fd));
  return fd;
}

// The checksums a mutation keeps current: those the file carries (nullopt for none). A record
// that cannot be kept current stops the mutation, named, before anything is written.
Result<std::optional<Checksums>> checksums_to_keep(const QovFile& f, const char* operation) {
  Result<std::optional<Checksums>> sums = file_checksums(f);
  if (!sums.is_ok()) return Error(sums.error()).with_context(operation);
  return sums;
}

// The record's footer: with `sums` when the file carries checksums, as designed otherwise.
Result<Bytes> build_footer(QovFile& f, const std::optional<Checksums>& sums) {
  if (sums) return encode_footer_with_checksums(f, *sums);
  return encode_footer(f);
}

void add_digests(std::vector<std::uint64_t>& to, const std::vector<ByteView>& batches) {
  for (const ByteView batch : batches) {
    to.push_back(xxh3_digest(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()));
  }
}

// Writes `batches` and the record's footer (carrying `sums`, when given) at `start` under the
// journal, and takes the file's new stamp.
Status write_tail(QovFile& f, const Fd& fd, std::uint64_t start,
                  const std::vector<ByteView>& batches, const std::optional<Checksums>& sums) {
  QOV_ASSIGN_OR_RETURN(const Bytes footer, build_footer(f, sums));
  QOV_ASSIGN_OR_RETURN(f.stamp, write_journalled(f, fd, start, batches, footer));
  return Status::ok();
}

// Removes a temporary file a killed compaction left at `temp`: only a regular file that no
// running compaction holds and that is not the container itself (`source`); never through a
// symbolic link. A directory there is reported as the system reports writing to one; anything
// else is left for the exclusive creation to refuse.
Status remove_leftover_temp(const std::string& temp, const struct stat& source) {
  struct stat st{};
  if (::lstat(temp.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::ok();
    return last_os_error();
  }
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::ok();
  if (same_file(st, source)) {
    return io_error("Compaction's temporary file " + temp + " is the container itself");
  }
  QOV_ASSIGN_OR_RETURN(const Fd leftover, open_file(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  QOV_ASSIGN_OR_RETURN(const bool idle, try_lock_fd(leftover, LockMode::kExclusive));
  if (!idle) return io_error("Compaction's temporary file " + temp + " is being written");
  QOV_ASSIGN_OR_RETURN(const struct stat held, stat_fd(leftover));
  if (!same_file(held, st)) return Status::ok();  // replaced meanwhile: the creation decides
  QOV_RETURN_IF_ERROR(remove_path(temp));
  return sync_parent_directory(temp);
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
  QOV_ASSIGN_OR_RETURN(std::optional<Checksums> sums, checksums_to_keep(*this, "append_items"));
  if (sums) add_digests(sums->overflow, batches);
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
    return write_tail(*this, fd, start, batches, sums);
  });
}

Status QovFile::append_field_layer(const std::string& name,
                                   const std::vector<FieldDescriptor>& fields,
                                   const std::vector<ByteView>& batches) {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "append_field_layer"));
  QOV_ASSIGN_OR_RETURN(std::optional<Checksums> sums,
                       checksums_to_keep(*this, "append_field_layer"));
  if (sums) add_digests(sums->layers.emplace_back(), batches);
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
    return write_tail(*this, fd, start, batches, sums);
  });
}

Status QovFile::update_metadata(const std::vector<std::pair<std::string, std::string>>& updates) {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "update_metadata"));
  for (const auto& [key, value] : updates) {
    if (key == kChecksumKey) {
      return io_error("update_metadata: the key \"" + key +
                      "\" is reserved for the container's checksums");
    }
  }
  QOV_ASSIGN_OR_RETURN(const std::optional<Checksums> sums,
                       checksums_to_keep(*this, "update_metadata"));
  return with_rollback(*this, [&]() -> Status {
    for (const auto& [key, value] : updates) metadata.insert_or_assign(key, value);
    QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
    return write_tail(*this, fd, data_end, {}, sums);
  });
}

Status QovFile::update_tree() {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "update_tree"));
  QOV_ASSIGN_OR_RETURN(const std::optional<Checksums> sums,
                       checksums_to_keep(*this, "update_tree"));
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_in_place(*this));
  return with_rollback(*this, [&]() { return write_tail(*this, fd, data_end, {}, sums); });
}

Status QovFile::compact() {
  QOV_RETURN_IF_ERROR(require_qov2(*this, "compact"));
  if (overflow_batches.empty()) return Status::ok();
  // The digests move with their batches, never recomputed from bytes that may have been damaged
  // since they were written: the former overflow batches' digests follow the base batches'.
  QOV_ASSIGN_OR_RETURN(std::optional<Checksums> sums, checksums_to_keep(*this, "compact"));
  if (sums) {
    sums->base.insert(sums->base.end(), sums->overflow.begin(), sums->overflow.end());
    sums->overflow.clear();
  }

  // Every batch to be copied, in output order: base, former overflow, then each field layer's.
  std::vector<BatchLocation> sources(base_batches);
  sources.insert(sources.end(), overflow_batches.begin(), overflow_batches.end());
  for (const FieldLayer& layer : field_layers) {
    sources.insert(sources.end(), layer.batches.begin(), layer.batches.end());
  }

  // Read access is all compaction needs of the container (it is replaced, not written), and the
  // exclusive lock is held until the rewrite has replaced it.
  QOV_ASSIGN_OR_RETURN(const Fd source, lock_path(path, O_RDONLY, LockMode::kExclusive));
  QOV_RETURN_IF_ERROR(settle_journal(path, source));
  QOV_RETURN_IF_ERROR(check_unchanged(*this, source));

  // All batches must be readable before the temporary file is created: check every range
  // against the file as it is now, without reading the batches into memory.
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
    QOV_ASSIGN_OR_RETURN(const Bytes footer, build_footer(*this, sums));

    const std::string temp = compaction_temp_path(path);
    QOV_RETURN_IF_ERROR(remove_leftover_temp(temp, source_stat));
    std::optional<struct stat> created;
    auto write_temp = [&]() -> Status {
      // Created here and now, never through a link planted at its name; locked so that another
      // compaction sharing the name knows it is in use.
      QOV_ASSIGN_OR_RETURN(Fd out, open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
      QOV_ASSIGN_OR_RETURN(created, stat_fd(out));
      QOV_RETURN_IF_ERROR(lock_fd(out, LockMode::kExclusive));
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
      // The rewrite is on stable storage before it replaces the container, and the rename is
      // made to last before compaction reports success.
      QOV_RETURN_IF_ERROR(sync_fd(out));
      QOV_ASSIGN_OR_RETURN(const struct stat there, lstat_path(temp));
      if (!same_file(there, *created)) {
        created.reset();  // somebody else's file now: leave it
        return io_error("Compaction's temporary file " + temp + " was replaced while written");
      }
      if (::rename(temp.c_str(), path.c_str()) != 0) return last_os_error();
      created.reset();
      QOV_RETURN_IF_ERROR(sync_parent_directory(path));
      QOV_ASSIGN_OR_RETURN(const struct stat written, stat_fd(out));
      stamp = stamp_of(written, data_end, footer);
      return out.close();
    };
    Status done = write_temp();
    if (!done.is_ok() && created) {
      // Remove only the file this compaction created.
      struct stat there{};
      if (::lstat(temp.c_str(), &there) == 0 && same_file(there, *created)) ::unlink(temp.c_str());
    }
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
