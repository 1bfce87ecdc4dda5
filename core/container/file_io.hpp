// The container's file access: owned descriptors, positioned reads and writes that retry
// interrupted calls, and operating-system failures as I/O errors whose text is the system's
// description followed by "(os error N)", e.g. "No such file or directory (os error 2)".
// Every position is checked against the largest file offset before the system sees it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/error.hpp"

namespace qov {

// A read that meets the end of the file, or a range that lies outside it.
inline constexpr const char* kFillWholeBuffer = "failed to fill whole buffer";
// A write that the system accepts nothing of.
inline constexpr const char* kWriteWholeBuffer = "failed to write whole buffer";
// The most bytes one system call reads or writes, and the size of compaction's copy buffer.
inline constexpr std::size_t kCopyChunk = std::size_t{4} << 20;

inline Error io_error(std::string message) {
  return {ErrorKind::kIo, std::move(message)};
}

// An operating-system failure with error number `code`.
Error os_error(int code);
// The failure errno names now.
Error last_os_error();

// An owned descriptor, closed when the operation that opened it ends.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  // Closes explicitly, reporting the failure a buffered write may surface only here.
  Status close();

 private:
  int fd_ = -1;
};

// Opens `path` with the open(2) `flags` (close-on-exec added); a path holding a NUL byte is refused
// as invalid, since the system would stop reading it there and open another file.
Result<Fd> open_file(const std::string& path, int flags, mode_t mode = 0);
Result<struct stat> stat_fd(const Fd& fd);
// The size in bytes of the open file.
Result<std::uint64_t> file_size(const Fd& fd);

// Reads exactly `len` bytes at `pos`; end of file fails with kFillWholeBuffer.
Status read_exact_at(const Fd& fd, std::uint64_t pos, std::uint8_t* out, std::size_t len);
// Writes all of `data` at `pos`; short writes are continued, a write that accepts nothing fails.
Status write_all_at(const Fd& fd, std::uint64_t pos, const std::uint8_t* data, std::size_t len);
Status truncate_at(const Fd& fd, std::uint64_t len);
// Flushes the file's data and all its metadata to stable storage (fsync).
Status sync_fd(const Fd& fd);
// Flushes the file's data and the metadata needed to read it back, its size (fdatasync).
Status sync_data(const Fd& fd);
// The directory holding `path` ("." for a bare name).
std::string parent_directory(const std::string& path);
// Flushes the directory holding `path`, so that a name created, renamed or removed there lasts.
Status sync_parent_directory(const std::string& path);
// Renames `from` to `to` (rename(2)), replacing what `to` names.
Status rename_path(const std::string& from, const std::string& to);
// Creates a new file named `prefix`, six random characters and `suffix`, exclusively (never an
// existing file, never through a symbolic link), readable and writable by its owner only, and
// stores its name in `path`.
Result<Fd> create_unique_file(const std::string& prefix, const std::string& suffix,
                              std::string& path);
// 64 bits from the system's random source.
Result<std::uint64_t> random_u64();
// The link itself when `path` names a symbolic link; a missing path gives the system's error.
Result<struct stat> lstat_path(const std::string& path);
Result<struct stat> stat_path(const std::string& path);
// True when both describe the same file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
Status remove_path(const std::string& path);
// The absolute path `path` resolves to, every symbolic link followed.
Result<std::string> resolved_path(const std::string& path);

// Advisory whole-file locks (flock(2)). They belong to the open file description, so two handles
// in one process exclude each other like two processes do, and closing an unrelated descriptor of
// the same file never drops them; the kernel releases them when the descriptor is closed or the
// process dies. Waiting is retried when a signal interrupts it. On a file system without flock
// support the lock is skipped.
enum class LockMode { kShared, kExclusive };
Status lock_fd(const Fd& fd, LockMode mode);
// Takes the lock only when nobody else holds a conflicting one; false when somebody does.
Result<bool> try_lock_fd(const Fd& fd, LockMode mode);

// True when [start, start + len) lies inside a file of `size` bytes (overflow-safe).
inline bool range_in_file(std::uint64_t start, std::uint64_t len, std::uint64_t size) {
  return start <= size && len <= size - start;
}

// True when `len` bytes at `offset` past `base` lie inside a file of `size` bytes (overflow-safe):
// how a batch location, counted from the data area's start, is checked against the file.
inline bool batch_range_in_file(std::uint64_t base, std::uint64_t offset, std::uint64_t len,
                                std::uint64_t size) {
  return offset <= UINT64_MAX - base && range_in_file(base + offset, len, size);
}

// Little-endian u64, as the container's headers and trailer store it.
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace qov
