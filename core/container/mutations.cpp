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

// The temporary file a rewrite of `target` goes through: a name of its own in the target's
// directory, created exclusively and never through a link, so that no existing file is touched.
Result<Fd> create_temp(const std::string& target, std::string& temp) {
  return create_unique_file(target + ".compact-", ".tmp", temp);
}

// Removes the temporary file `temp` when it is still the file `created` describes.
void remove_temp(const std::string& temp, const struct stat& created) {
  struct stat there{};
  if (::lstat(temp.c_str(), &there) == 0 && same_file(there, created)) ::unlink(temp.c_str());
}

// Writes a copy of the first `size` bytes of `source` (mode `mode`) through a temporary file and
// renames it over `target`: how a compaction whose rename could not be made to last puts the
// original bytes back. Returns the file that holds them now.
Result<struct stat> put_back(const Fd& source, std::uint64_t size, mode_t mode,
                             const std::string& target) {
  std::string temp;
  QOV_ASSIGN_OR_RETURN(Fd out, create_temp(target, temp));
  QOV_ASSIGN_OR_RETURN(const struct stat created, stat_fd(out));
  auto copy = [&]() -> Status {
    if (::fchmod(out.get(), mode & 07777) != 0) return last_os_error();
    Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size)));
    QOV_RETURN_IF_ERROR(copy_range(source, 0, out, 0, size, buffer));
    QOV_RETURN_IF_ERROR(sync_fd(out));
    return rename_path(temp, target);
  };
  if (const Status copied = copy(); !copied.is_ok()) {
    remove_temp(temp, created);
    return copied.error();
  }
  QOV_RETURN_IF_ERROR(sync_parent_directory(target));
  return created;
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

  // The rewrite replaces the file the path names, symbolic links followed: a link stays a link.
  QOV_ASSIGN_OR_RETURN(const struct stat source_stat, stat_fd(source));
  QOV_ASSIGN_OR_RETURN(const std::string target, resolved_path(path));
  QOV_ASSIGN_OR_RETURN(const struct stat target_stat, stat_path(target));
  if (!same_file(target_stat, source_stat)) {
    return io_error(path + " was replaced while it was being compacted");
  }

  // All batches must be readable before the temporary file is created: check every range
  // against the file as it is now, without reading the batches into memory.
  const auto size = static_cast<std::uint64_t>(source_stat.st_size);
  for (const BatchLocation& b : sources) {
    if (b.length == 0) continue;
    if (!batch_range_in_file(data_start, b.offset, b.length, size)) {
      return io_error(kFillWholeBuffer);
    }
  }

  // Set when the original bytes had to be put back in a file of their own.
  std::optional<struct stat> put_back_as;
  Status done = with_rollback(*this, [&]() -> Status {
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

    std::string temp;
    struct stat created{};
    bool ours = false;  // `temp` names the file this compaction created
    bool renamed = false;
    auto write_temp = [&]() -> Status {
      QOV_ASSIGN_OR_RETURN(Fd out, create_temp(target, temp));
      QOV_ASSIGN_OR_RETURN(created, stat_fd(out));
      ours = true;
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
      if (!same_file(there, created)) {
        ours = false;  // somebody else's file now: leave it
        return io_error("Compaction's temporary file " + temp + " was replaced while written");
      }
      QOV_RETURN_IF_ERROR(rename_path(temp, target));
      renamed = true;
      QOV_RETURN_IF_ERROR(sync_parent_directory(target));
      QOV_ASSIGN_OR_RETURN(const struct stat written, stat_fd(out));
      stamp = stamp_of(written, static_cast<std::uint64_t>(written.st_size), data_end, footer);
      return out.close();
    };
    Status wrote = write_temp();
    if (!wrote.is_ok() && renamed) {
      // The rewrite replaced the file but the rename may not last: the original bytes (still
      // open as `source`) go back in its place, so that a failed compaction changes nothing.
      Result<struct stat> restored = put_back(source, size, source_stat.st_mode, target);
      if (restored.is_ok()) put_back_as = restored.value();
    } else if (!wrote.is_ok() && ours) {
      remove_temp(temp, created);  // only the file this compaction created
    }
    return wrote;
  });
  if (put_back_as) {
    // The same bytes as before, in another file.
    stamp.device = static_cast<std::uint64_t>(put_back_as->st_dev);
    stamp.inode = static_cast<std::uint64_t>(put_back_as->st_ino);
  }
  return done;
}

}  // namespace qov
