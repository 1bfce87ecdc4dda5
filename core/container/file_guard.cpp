#include "core/container/file_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#define XXH_INLINE_ALL
#include "arrow/vendored/xxhash.h"

namespace qov {
namespace {

constexpr std::uint8_t kJournalMagic[8] = {'Q', 'O', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint64_t kJournalHeader = 24;
constexpr std::uint64_t kJournalChecksum = 8;
// Replacements of the file while the lock is awaited before opening gives up.
constexpr int kLockAttempts = 64;

std::uint64_t digest(const std::uint8_t* data, std::size_t len) {
  return XXH64(data, len, 0);
}

// A complete journal's content.
struct JournalImage {
  std::uint64_t old_size = 0;
  std::uint64_t start = 0;
  Bytes tail;
};

// The journal beside `path`: nullopt when there is none or it is incomplete (`exists` tells
// which).
Result<std::optional<JournalImage>> read_journal(const std::string& jpath, bool& exists) {
  struct stat link{};
  if (::lstat(jpath.c_str(), &link) != 0) {
    exists = false;
    if (errno == ENOENT) return std::optional<JournalImage>();
    return last_os_error();
  }
  exists = true;
  // Anything but a regular file there was not written by a mutation: never follow it.
  if (!S_ISREG(link.st_mode)) return std::optional<JournalImage>();
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_file(jpath, O_RDONLY | O_NOFOLLOW));
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(fd));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size < kJournalHeader + kJournalChecksum) {
    return std::optional<JournalImage>();
  }
  std::uint8_t header[kJournalHeader];
  QOV_RETURN_IF_ERROR(read_exact_at(fd, 0, header, sizeof header));
  JournalImage image;
  image.old_size = load_u64(header + 8);
  image.start = load_u64(header + 16);
  if (std::memcmp(header, kJournalMagic, sizeof kJournalMagic) != 0 ||
      image.start > image.old_size ||
      image.old_size - image.start != size - kJournalHeader - kJournalChecksum) {
    return std::optional<JournalImage>();
  }
  Bytes whole(static_cast<std::size_t>(size));
  QOV_RETURN_IF_ERROR(read_exact_at(fd, 0, whole.data(), whole.size()));
  const std::size_t body = whole.size() - kJournalChecksum;
  if (digest(whole.data(), body) != load_u64(whole.data() + body)) {
    return std::optional<JournalImage>();
  }
  image.tail.assign(whole.begin() + kJournalHeader, whole.begin() + static_cast<long>(body));
  return std::optional<JournalImage>(std::move(image));
}

// Removes the journal and makes the removal last.
Status remove_journal(const std::string& jpath) {
  QOV_RETURN_IF_ERROR(remove_path(jpath));
  return sync_parent_directory(jpath);
}

// Puts the journal's bytes back into the container open read-write as `file`, cuts it at its old
// length, flushes it and removes the journal.
Status roll_back(const Fd& file, const JournalImage& image, const std::string& jpath) {
  QOV_RETURN_IF_ERROR(write_all_at(file, image.start, image.tail.data(), image.tail.size()));
  QOV_RETURN_IF_ERROR(truncate_at(file, image.old_size));
  QOV_RETURN_IF_ERROR(sync_fd(file));
  return remove_journal(jpath);
}

// A journal is only ever written for the QOV2 file it lies beside: the bytes before its start
// are never changed, so a file too short for them or without the QOV2 magic is another file.
Status check_journal_fits(const Fd& file, const JournalImage& image, const std::string& jpath) {
  QOV_ASSIGN_OR_RETURN(const std::uint64_t size, file_size(file));
  std::uint8_t magic[4] = {};
  if (size >= 4) QOV_RETURN_IF_ERROR(read_exact_at(file, 0, magic, sizeof magic));
  if (image.start < kQov2DataStart || size < image.start || std::memcmp(magic, "QOV2", 4) != 0) {
    return io_error("The rollback journal " + jpath +
                    " does not belong to the file beside it; remove it by hand if the file is "
                    "intact");
  }
  return Status::ok();
}

bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<Fd> lock_path(const std::string& path, int flags, LockMode mode) {
  for (int attempt = 0;; ++attempt) {
    QOV_ASSIGN_OR_RETURN(Fd fd, open_file(path, flags));
    QOV_RETURN_IF_ERROR(lock_fd(fd, mode));
    QOV_ASSIGN_OR_RETURN(const struct stat held, stat_fd(fd));
    Result<struct stat> now = stat_path(path);
    if (now.is_ok() && same_file(held, now.value())) return fd;
    if (attempt + 1 == kLockAttempts) {
      return io_error(path + " kept being replaced while waiting for its lock");
    }
  }
}

Result<std::string> journal_path(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const std::string resolved, resolved_path(path));
  return resolved + "-journal";
}

Status settle_journal(const std::string& path, const Fd& locked) {
  QOV_ASSIGN_OR_RETURN(const std::string jpath, journal_path(path));
  bool exists = false;
  QOV_ASSIGN_OR_RETURN(const std::optional<JournalImage> image, read_journal(jpath, exists));
  if (!exists) return Status::ok();
  if (!image) return remove_journal(jpath);
  QOV_ASSIGN_OR_RETURN(const Fd file, open_file(path, O_RDWR));
  QOV_ASSIGN_OR_RETURN(const struct stat held, stat_fd(locked));
  QOV_ASSIGN_OR_RETURN(const struct stat opened, stat_fd(file));
  if (!same_file(held, opened)) {
    return io_error(path + " was replaced while its rollback journal was read");
  }
  QOV_RETURN_IF_ERROR(check_journal_fits(file, *image, jpath));
  return roll_back(file, *image, jpath);
}

Result<JournalState> journal_state(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const std::string jpath, journal_path(path));
  bool exists = false;
  QOV_ASSIGN_OR_RETURN(const std::optional<JournalImage> image, read_journal(jpath, exists));
  if (!exists) return JournalState::kNone;
  return image ? JournalState::kComplete : JournalState::kIncomplete;
}

Result<bool> settle_journal_for_reader(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const Fd locked, lock_path(path, O_RDONLY, LockMode::kExclusive));
  QOV_ASSIGN_OR_RETURN(const std::string jpath, journal_path(path));
  bool exists = false;
  QOV_ASSIGN_OR_RETURN(const std::optional<JournalImage> image, read_journal(jpath, exists));
  if (!exists) return false;
  if (!writable(path) || !writable(parent_directory(jpath))) {
    // An incomplete journal means the container was never touched: it can be read as it is.
    if (!image) return true;
    return io_error(path + " has an unfinished mutation recorded in " + jpath +
                    "; open it once with write access to the file and its directory to roll "
                    "the mutation back");
  }
  QOV_RETURN_IF_ERROR(settle_journal(path, locked));
  return false;
}

FileStamp stamp_of(const struct stat& st, std::uint64_t footer_offset, const Bytes& footer) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.footer_offset = footer_offset;
  s.footer_len = footer.size();
  s.footer_hash = digest(footer.data(), footer.size());
  return s;
}

Status check_unchanged(const QovFile& file, const Fd& locked) {
  const FileStamp& want = file.stamp;
  auto changed = [&]() {
    return io_error(file.path +
                    " changed since it was opened: another handle or process wrote or replaced "
                    "it; open it again before changing it");
  };
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(locked));
  if (static_cast<std::uint64_t>(st.st_dev) != want.device ||
      static_cast<std::uint64_t>(st.st_ino) != want.inode ||
      static_cast<std::uint64_t>(st.st_size) != want.size || want.size < kQov2TrailerSize) {
    return changed();
  }
  std::uint8_t trailer[kQov2TrailerSize];
  QOV_RETURN_IF_ERROR(read_exact_at(locked, want.size - kQov2TrailerSize, trailer, sizeof trailer));
  if (load_u64(trailer) != want.footer_offset || load_u64(trailer + 8) != want.footer_len ||
      !range_in_file(want.footer_offset, want.footer_len, want.size)) {
    return changed();
  }
  Bytes footer(static_cast<std::size_t>(want.footer_len));
  QOV_RETURN_IF_ERROR(read_exact_at(locked, want.footer_offset, footer.data(), footer.size()));
  if (digest(footer.data(), footer.size()) != want.footer_hash) return changed();
  return Status::ok();
}

Status write_footer_at(const Fd& fd, std::uint64_t pos, const Bytes& footer) {
  QOV_RETURN_IF_ERROR(write_all_at(fd, pos, footer.data(), footer.size()));
  std::uint8_t trailer[kQov2TrailerSize];
  store_u64(trailer, pos);
  store_u64(trailer + 8, footer.size());
  const std::uint64_t trailer_pos = pos + footer.size();
  QOV_RETURN_IF_ERROR(write_all_at(fd, trailer_pos, trailer, sizeof trailer));
  return truncate_at(fd, trailer_pos + kQov2TrailerSize);
}

Result<FileStamp> write_journalled(const QovFile& file, const Fd& locked, std::uint64_t start,
                                   const std::vector<ByteView>& batches, const Bytes& footer) {
  QOV_ASSIGN_OR_RETURN(const std::string jpath, journal_path(file.path));
  QOV_ASSIGN_OR_RETURN(const struct stat before, stat_fd(locked));
  const auto old_size = static_cast<std::uint64_t>(before.st_size);
  if (start > old_size) return io_error(kFillWholeBuffer);

  // The journal: header, the bytes from `start` to the end, checksum.
  JournalImage image{old_size, start, Bytes(static_cast<std::size_t>(old_size - start))};
  QOV_RETURN_IF_ERROR(read_exact_at(locked, start, image.tail.data(), image.tail.size()));
  Bytes journal(kJournalHeader);
  std::memcpy(journal.data(), kJournalMagic, sizeof kJournalMagic);
  store_u64(journal.data() + 8, old_size);
  store_u64(journal.data() + 16, start);
  journal.insert(journal.end(), image.tail.begin(), image.tail.end());
  std::uint8_t checksum[kJournalChecksum];
  store_u64(checksum, digest(journal.data(), journal.size()));
  journal.insert(journal.end(), checksum, checksum + sizeof checksum);
  {
    // Any journal here was settled under this lock, so one found now was planted: never follow
    // or overwrite it.
    QOV_ASSIGN_OR_RETURN(
        Fd out, open_file(jpath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, before.st_mode & 0666));
    Status written = write_all_at(out, 0, journal.data(), journal.size());
    if (written.is_ok()) written = sync_fd(out);
    if (written.is_ok()) written = out.close();
    if (written.is_ok()) written = sync_parent_directory(jpath);
    if (!written.is_ok()) {
      // The container is untouched; the journal, whole or not, is of no use.
      (void)remove_path(jpath);
      return written.error();
    }
  }

  // The container changes only from here on.
  auto write_new = [&]() -> Status {
    std::uint64_t pos = start;
    for (const ByteView batch : batches) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(batch.data());
      QOV_RETURN_IF_ERROR(write_all_at(locked, pos, data, batch.size()));
      pos += batch.size();
    }
    QOV_RETURN_IF_ERROR(write_footer_at(locked, pos, footer));
    return sync_fd(locked);
  };
  Status done = write_new();
  if (done.is_ok()) done = remove_journal(jpath);
  if (!done.is_ok()) {
    // Put the old bytes back now; if that fails too, the journal stays for the next open or
    // mutation to roll back.
    (void)roll_back(locked, image, jpath);
    return done.error();
  }
  QOV_ASSIGN_OR_RETURN(const struct stat after, stat_fd(locked));
  std::uint64_t footer_offset = start;
  for (const ByteView batch : batches) footer_offset += batch.size();
  return stamp_of(after, footer_offset, footer);
}

}  // namespace qov
