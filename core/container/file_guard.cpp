#include "core/container/file_guard.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#define XXH_INLINE_ALL
#include "arrow/vendored/xxhash.h"

namespace qov {
namespace {

constexpr std::uint8_t kJournalMagic[8] = {'Q', 'O', 'V', 'J', 'R', 'N', 'L', '2'};
constexpr std::uint8_t kLegacyMagic[8] = {'Q', 'O', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint64_t kJournalHeader = 96;
constexpr std::uint64_t kLegacyHeader = 24;
constexpr std::uint64_t kJournalChecksum = 8;
// The container's header word: the four bytes after the magic.
constexpr std::uint64_t kWordAt = 4;
// Replacements of the file while the lock is awaited before opening gives up.
constexpr int kLockAttempts = 64;

using Word = std::array<std::uint8_t, 4>;

std::uint64_t digest(const std::uint8_t* data, std::size_t len) {
  return XXH64(data, len, 0);
}

// A whole journal's content.
struct Journal {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t old_size = 0;
  std::uint64_t start = 0;
  std::uint64_t old_footer_len = 0;
  std::uint64_t old_footer_hash = 0;
  std::uint64_t new_size = 0;
  std::uint64_t new_footer_offset = 0;
  std::uint64_t new_footer_len = 0;
  std::uint64_t new_footer_hash = 0;
  Word word_before{};
  Word mark{};
  Bytes tail;  // the container's bytes [start, old_size) before the mutation
};

Bytes encode_journal(const Journal& j) {
  Bytes out(kJournalHeader);
  std::uint8_t* p = out.data();
  std::memcpy(p, kJournalMagic, sizeof kJournalMagic);
  const std::uint64_t fields[] = {
      j.device,          j.inode,    j.old_size,          j.start,          j.old_footer_len,
      j.old_footer_hash, j.new_size, j.new_footer_offset, j.new_footer_len, j.new_footer_hash};
  for (std::size_t i = 0; i < std::size(fields); ++i) store_u64(p + 8 + 8 * i, fields[i]);
  std::memcpy(p + 88, j.word_before.data(), 4);
  std::memcpy(p + 92, j.mark.data(), 4);
  out.insert(out.end(), j.tail.begin(), j.tail.end());
  std::uint8_t checksum[kJournalChecksum];
  store_u64(checksum, digest(out.data(), out.size()));
  out.insert(out.end(), checksum, checksum + sizeof checksum);
  return out;
}

// What is at the journal's path.
enum class Found { kNone, kIncomplete, kLegacy, kWhole };

Error refused(const std::string& jpath, const std::string& path, const std::string& why) {
  return io_error("Refusing the rollback journal " + jpath + " of " + path + ": " + why +
                  ". It was neither applied nor removed; move it aside and check the file (qov "
                  "verify): delete the journal if the file is sound, restore the file from a "
                  "backup if it is not");
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Reads the journal at `jpath` beside the container `container` (named `path` in errors) into
// `out`, storing what lay there in `seen`. Anything there that this library could not have
// written (a link, another kind of file, one that others own or may write) is refused.
Result<Found> read_journal(const std::string& jpath, const std::string& path,
                           const struct stat& container, Journal& out, struct stat& seen) {
  if (jpath.find('\0') != std::string::npos) return os_error(EINVAL);
  // A journal that cannot be read (one its owner alone may read, a failing device) leaves the
  // file neither whole nor half changed as far as this process can tell: the error names it.
  auto unreadable = [&](Error e) {
    return std::move(e).with_context("reading the rollback journal " + jpath + " of " + path);
  };
  auto read_at = [&](const Fd& fd, std::uint64_t pos, std::uint8_t* out, std::size_t len) {
    Status done = read_exact_at(fd, pos, out, len);
    return done.is_ok() ? done : Status(unreadable(done.error()));
  };
  if (::lstat(jpath.c_str(), &seen) != 0) {
    if (errno == ENOENT) return Found::kNone;
    return unreadable(last_os_error());
  }
  // Whose it is and who may write it, judged before it is opened and again once it is.
  auto untrusted = [&](const struct stat& st) -> std::optional<Error> {
    if (S_ISLNK(st.st_mode)) return refused(jpath, path, "it is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refused(jpath, path, "it is not a regular file");
    if (st.st_uid != container.st_uid && st.st_uid != 0 && st.st_uid != ::geteuid()) {
      return refused(jpath, path,
                     "it is owned by uid " + std::to_string(st.st_uid) +
                         ", not by the file's owner (uid " + std::to_string(container.st_uid) +
                         ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refused(jpath, path,
                     "its group or others may write it (mode " + octal_mode(st.st_mode) + ")");
    }
    return std::nullopt;
  };
  if (std::optional<Error> refusal = untrusted(seen)) return std::move(*refusal);
  // Opened without following a link or waiting on a device, and checked to be what lstat saw.
  Result<Fd> opened = open_file(jpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened.is_ok()) return unreadable(opened.error());
  const Fd& fd = opened.value();
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(fd));
  if (!same_file(st, seen)) return refused(jpath, path, "it was replaced while it was read");
  if (std::optional<Error> refusal = untrusted(st)) return std::move(*refusal);
  seen = st;

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t magic[8] = {};
  if (size < sizeof magic) return Found::kIncomplete;
  QOV_RETURN_IF_ERROR(read_at(fd, 0, magic, sizeof magic));

  if (std::memcmp(magic, kLegacyMagic, sizeof magic) == 0) {
    // The earlier layout: magic, old length, start, the saved bytes, checksum.
    if (size < kLegacyHeader + kJournalChecksum) return Found::kIncomplete;
    std::uint8_t header[kLegacyHeader];
    QOV_RETURN_IF_ERROR(read_at(fd, 0, header, sizeof header));
    const std::uint64_t old_size = load_u64(header + 8);
    const std::uint64_t start = load_u64(header + 16);
    if (start > old_size || old_size - start != size - kLegacyHeader - kJournalChecksum) {
      return Found::kIncomplete;
    }
    Bytes whole(static_cast<std::size_t>(size));
    QOV_RETURN_IF_ERROR(read_at(fd, 0, whole.data(), whole.size()));
    const std::size_t body = whole.size() - kJournalChecksum;
    return digest(whole.data(), body) == load_u64(whole.data() + body) ? Found::kLegacy
                                                                       : Found::kIncomplete;
  }

  if (std::memcmp(magic, kJournalMagic, sizeof magic) != 0 ||
      size < kJournalHeader + kJournalChecksum) {
    return Found::kIncomplete;
  }
  std::uint8_t header[kJournalHeader];
  QOV_RETURN_IF_ERROR(read_at(fd, 0, header, sizeof header));
  Journal j;
  j.device = load_u64(header + 8);
  j.inode = load_u64(header + 16);
  j.old_size = load_u64(header + 24);
  j.start = load_u64(header + 32);
  j.old_footer_len = load_u64(header + 40);
  j.old_footer_hash = load_u64(header + 48);
  j.new_size = load_u64(header + 56);
  j.new_footer_offset = load_u64(header + 64);
  j.new_footer_len = load_u64(header + 72);
  j.new_footer_hash = load_u64(header + 80);
  std::memcpy(j.word_before.data(), header + 88, 4);
  std::memcpy(j.mark.data(), header + 92, 4);
  // The saved bytes must be exactly what the journal's length leaves for them, before anything
  // is allocated for them.
  if (j.start > j.old_size || j.old_size - j.start != size - kJournalHeader - kJournalChecksum ||
      j.old_footer_len > j.old_size - j.start) {
    return Found::kIncomplete;
  }
  j.tail.resize(static_cast<std::size_t>(j.old_size - j.start));
  QOV_RETURN_IF_ERROR(read_at(fd, kJournalHeader, j.tail.data(), j.tail.size()));
  std::uint8_t checksum[kJournalChecksum];
  QOV_RETURN_IF_ERROR(read_at(fd, size - kJournalChecksum, checksum, sizeof checksum));
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  XXH64_update(&state, header, sizeof header);
  XXH64_update(&state, j.tail.data(), j.tail.size());
  if (XXH64_digest(&state) != load_u64(checksum) ||
      digest(j.tail.data(), static_cast<std::size_t>(j.old_footer_len)) != j.old_footer_hash) {
    return Found::kIncomplete;
  }
  out = std::move(j);
  return Found::kWhole;
}

// True when `word` is the mark, or a mix of the mark's and the old word's bytes holding at least
// one of the mark's: the mark was written (perhaps only partly) and not yet taken back.
bool carries_mark(const Word& word, const Journal& j) {
  if (word == j.word_before) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != j.mark[i] && word[i] != j.word_before[i]) return false;
  }
  return true;
}

// True when the container (`size` bytes) holds exactly the journal's saved bytes from its start
// and ends there: as the mutation found it.
Result<bool> is_as_before(const Fd& file, std::uint64_t size, const Journal& j) {
  if (size != j.old_size) return false;
  Bytes now(j.tail.size());
  QOV_RETURN_IF_ERROR(read_exact_at(file, j.start, now.data(), now.size()));
  return now == j.tail;
}

// True when the container (`size` bytes) ends with the trailer and footer the mutation wrote.
Result<bool> is_as_after(const Fd& file, std::uint64_t size, const Journal& j) {
  if (size != j.new_size || size < kQov2TrailerSize ||
      !range_in_file(j.new_footer_offset, j.new_footer_len, size)) {
    return false;
  }
  std::uint8_t trailer[kQov2TrailerSize];
  QOV_RETURN_IF_ERROR(read_exact_at(file, size - kQov2TrailerSize, trailer, sizeof trailer));
  if (load_u64(trailer) != j.new_footer_offset || load_u64(trailer + 8) != j.new_footer_len) {
    return false;
  }
  Bytes footer(static_cast<std::size_t>(j.new_footer_len));
  QOV_RETURN_IF_ERROR(read_exact_at(file, j.new_footer_offset, footer.data(), footer.size()));
  return digest(footer.data(), footer.size()) == j.new_footer_hash;
}

// The journal beside `path` checked against the container `locked` holds; `j` and `seen` receive
// the journal and what lay at its path.
Result<JournalState> check_journal(const std::string& path, const Fd& locked, std::string& jpath,
                                   Journal& j, struct stat& seen) {
  QOV_ASSIGN_OR_RETURN(jpath, journal_path(path));
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(locked));
  QOV_ASSIGN_OR_RETURN(const Found found, read_journal(jpath, path, st, j, seen));
  switch (found) {
    case Found::kNone:
      return JournalState::kNone;
    case Found::kIncomplete:
      return JournalState::kIncomplete;
    case Found::kLegacy:
      return refused(jpath, path,
                     "it is in an earlier layout, which does not record the file it belongs to");
    case Found::kWhole:
      break;
  }
  if (j.device != static_cast<std::uint64_t>(st.st_dev) ||
      j.inode != static_cast<std::uint64_t>(st.st_ino)) {
    return refused(jpath, path,
                   "it records another file (device " + std::to_string(j.device) + ", inode " +
                       std::to_string(j.inode) + "), not this one");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint8_t head[kQov2DataStart] = {};
  if (size >= sizeof head) QOV_RETURN_IF_ERROR(read_exact_at(locked, 0, head, sizeof head));
  const Word word{head[4], head[5], head[6], head[7]};
  if (size >= sizeof head && std::memcmp(head, "QOV2", 4) == 0 && j.start >= kQov2DataStart) {
    if (carries_mark(word, j)) {
      // Half changed: every length the change passes through lies between the old and the new.
      if (size >= j.start && size >= std::min(j.old_size, j.new_size) &&
          size <= std::max(j.old_size, j.new_size)) {
        return JournalState::kPending;
      }
    } else if (word == j.word_before) {
      QOV_ASSIGN_OR_RETURN(const bool before, is_as_before(locked, size, j));
      if (before) return JournalState::kFinished;
      QOV_ASSIGN_OR_RETURN(const bool after, is_as_after(locked, size, j));
      if (after) return JournalState::kFinished;
    }
  }
  return refused(jpath, path, "it does not match the file as it is now");
}

// Removes the journal at `jpath` when it is still the file `seen` describes (never one put there
// since), and makes the removal last.
Status remove_journal(const std::string& jpath, const struct stat& seen) {
  struct stat now{};
  if (::lstat(jpath.c_str(), &now) != 0) {
    if (errno == ENOENT) return Status::ok();
    return last_os_error();
  }
  if (!same_file(now, seen)) return Status::ok();
  QOV_RETURN_IF_ERROR(remove_path(jpath));
  return sync_parent_directory(jpath);
}

Status write_word(const Fd& file, const Word& word) {
  return write_all_at(file, kWordAt, word.data(), word.size());
}

// Writes the journal's saved bytes back into the container open read-write as `file`, cuts it at
// its old length and puts the header word back, flushing before and after that last step so that
// the word never shows the old value over bytes not yet restored. The mark is written first
// unless the container carries it already.
Status restore(const Fd& file, const Journal& j, bool marked) {
  if (!marked) {
    QOV_RETURN_IF_ERROR(write_word(file, j.mark));
    QOV_RETURN_IF_ERROR(sync_data(file));
  }
  QOV_RETURN_IF_ERROR(write_all_at(file, j.start, j.tail.data(), j.tail.size()));
  QOV_RETURN_IF_ERROR(truncate_at(file, j.old_size));
  QOV_RETURN_IF_ERROR(sync_fd(file));
  QOV_RETURN_IF_ERROR(write_word(file, j.word_before));
  return sync_data(file);
}

// A journal this process created and still holds open.
struct OpenJournal {
  std::string path;
  Fd fd;
  struct stat st{};
};

// Creates the journal at `jpath` with `content`, exclusively, never through a link, for its owner
// only, and flushes it and its directory. On failure nothing it created is left at its name.
Result<OpenJournal> create_journal(const std::string& jpath, const Bytes& content) {
  // Any journal here was settled under the container's exclusive lock, so one found now was put
  // there since: never follow or overwrite it.
  QOV_ASSIGN_OR_RETURN(Fd out, open_file(jpath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(out));
  Status written = write_all_at(out, 0, content.data(), content.size());
  if (written.is_ok()) written = sync_data(out);
  if (written.is_ok()) written = sync_parent_directory(jpath);
  if (!written.is_ok()) {
    // The container is untouched: the journal, whole or not, is of no use.
    struct stat there{};
    if (::lstat(jpath.c_str(), &there) == 0 && same_file(there, st)) (void)remove_path(jpath);
    return written.error();
  }
  return OpenJournal{jpath, std::move(out), st};
}

// True when the journal's name still leads to the file this process created.
bool still_named(const OpenJournal& journal) {
  struct stat there{};
  return ::lstat(journal.path.c_str(), &there) == 0 && same_file(there, journal.st);
}

// Puts the container back as the journal `content` records it after a failed mutation, with a
// journal on stable storage at its name the whole time: written again when the failed step was
// the flush after its removal.
Status undo(const Fd& file, const Journal& j, const Bytes& content, OpenJournal& journal) {
  if (!still_named(journal)) {
    QOV_ASSIGN_OR_RETURN(journal, create_journal(journal.path, content));
  }
  QOV_RETURN_IF_ERROR(restore(file, j, false));
  return remove_journal(journal.path, journal.st);
}

bool writable_fd(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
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

Result<JournalFinding> inspect_journal(const std::string& path, const Fd& locked) {
  std::string jpath;
  Journal j;
  struct stat seen{};
  QOV_ASSIGN_OR_RETURN(const JournalState state, check_journal(path, locked, jpath, j, seen));
  JournalFinding finding;
  finding.state = state;
  if (state == JournalState::kPending) {
    finding.old_size = j.old_size;
    finding.old_footer_offset = j.start;
    finding.old_footer.assign(j.tail.begin(), j.tail.begin() + static_cast<long>(j.old_footer_len));
  }
  return finding;
}

Status settle_journal(const std::string& path, const Fd& locked) {
  std::string jpath;
  Journal j;
  struct stat seen{};
  QOV_ASSIGN_OR_RETURN(const JournalState state, check_journal(path, locked, jpath, j, seen));
  switch (state) {
    case JournalState::kNone:
      return Status::ok();
    case JournalState::kIncomplete:
    case JournalState::kFinished:
      return remove_journal(jpath, seen);
    case JournalState::kPending:
      break;
  }
  if (writable_fd(locked)) {
    QOV_RETURN_IF_ERROR(restore(locked, j, true));
  } else {
    QOV_ASSIGN_OR_RETURN(const Fd file, open_file(path, O_RDWR));
    QOV_ASSIGN_OR_RETURN(const struct stat held, stat_fd(locked));
    QOV_ASSIGN_OR_RETURN(const struct stat opened, stat_fd(file));
    if (!same_file(held, opened)) {
      return io_error(path + " was replaced while its rollback journal was read");
    }
    QOV_RETURN_IF_ERROR(restore(file, j, true));
  }
  return remove_journal(jpath, seen);
}

Status settle_journal_at(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const Fd locked, lock_path(path, O_RDONLY, LockMode::kExclusive));
  return settle_journal(path, locked);
}

FileStamp stamp_of(const struct stat& st, std::uint64_t size, std::uint64_t footer_offset,
                   const Bytes& footer) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = size;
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
  if (start > old_size || start < kQov2DataStart) return io_error(kFillWholeBuffer);
  std::uint64_t footer_offset = start;
  for (const ByteView batch : batches) footer_offset += batch.size();

  // The journal: what the file is now and what it becomes, and the bytes from `start` on.
  Journal j;
  j.device = static_cast<std::uint64_t>(before.st_dev);
  j.inode = static_cast<std::uint64_t>(before.st_ino);
  j.old_size = old_size;
  j.start = start;
  // check_unchanged found the handle's footer at `start`.
  j.old_footer_len = std::min(file.stamp.footer_len, old_size - start);
  j.new_footer_offset = footer_offset;
  j.new_footer_len = footer.size();
  j.new_footer_hash = digest(footer.data(), footer.size());
  j.new_size = footer_offset + footer.size() + kQov2TrailerSize;
  QOV_RETURN_IF_ERROR(read_exact_at(locked, kWordAt, j.word_before.data(), j.word_before.size()));
  QOV_ASSIGN_OR_RETURN(const std::uint64_t random, random_u64());
  for (std::size_t i = 0; i < j.mark.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(random >> (8 * i));
    j.mark[i] = b != j.word_before[i] ? b : static_cast<std::uint8_t>(~b);
  }
  j.tail.resize(static_cast<std::size_t>(old_size - start));
  QOV_RETURN_IF_ERROR(read_exact_at(locked, start, j.tail.data(), j.tail.size()));
  j.old_footer_hash = digest(j.tail.data(), static_cast<std::size_t>(j.old_footer_len));
  const Bytes content = encode_journal(j);
  QOV_ASSIGN_OR_RETURN(OpenJournal journal, create_journal(jpath, content));

  // The container changes only from here on.
  auto write_new = [&]() -> Status {
    QOV_RETURN_IF_ERROR(write_word(locked, j.mark));
    QOV_RETURN_IF_ERROR(sync_data(locked));
    std::uint64_t pos = start;
    for (const ByteView batch : batches) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(batch.data());
      QOV_RETURN_IF_ERROR(write_all_at(locked, pos, data, batch.size()));
      pos += batch.size();
    }
    QOV_RETURN_IF_ERROR(write_footer_at(locked, pos, footer));
    QOV_RETURN_IF_ERROR(sync_fd(locked));
    // The header word back: the change has taken effect.
    QOV_RETURN_IF_ERROR(write_word(locked, j.word_before));
    QOV_RETURN_IF_ERROR(sync_data(locked));
    return remove_journal(journal.path, journal.st);
  };
  const Status done = write_new();
  if (!done.is_ok()) {
    // Put the old bytes back now; if that fails too, the journal stays for the next mutation.
    if (undo(locked, j, content, journal).is_ok()) (void)truncate_at(journal.fd, 0);
    return done.error();
  }
  // Whatever name the journal may still have elsewhere (moved there by someone else), it holds
  // nothing from now on.
  (void)truncate_at(journal.fd, 0);
  QOV_ASSIGN_OR_RETURN(const struct stat after, stat_fd(locked));
  return stamp_of(after, static_cast<std::uint64_t>(after.st_size), footer_offset, footer);
}

}  // namespace qov
