#include "core/container/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/container/write_faults.hpp"

namespace qov {
namespace {

// strerror_r comes in two flavours; take the text from whichever one the C library provides.
[[maybe_unused]] const char* strerror_text(char* result, char*) {
  return result;
}
[[maybe_unused]] const char* strerror_text(int result, char* buf) {
  return result == 0 ? buf : "Unknown error";
}

// Positions beyond the largest signed file offset cannot be sought to.
bool position_ok(std::uint64_t pos) {
  return pos <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// Moves `len` bytes at `pos` through `call(done, want, offset)` (a positioned read or write of
// `want` bytes, `done` bytes in) at most kCopyChunk bytes at a time: interrupted calls are
// retried, short ones continued, and a call that moves nothing fails with `none_moved`.
template <class Call>
Status transfer_at(std::uint64_t pos, std::size_t len, const char* none_moved, Call&& call) {
  std::size_t done = 0;
  while (done < len) {
    const std::size_t want = std::min<std::size_t>(len - done, kCopyChunk);
    const ssize_t moved = call(done, want, static_cast<off_t>(pos + done));
    if (moved < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (moved == 0) return io_error(none_moved);
    done += static_cast<std::size_t>(moved);
  }
  return Status::ok();
}

// ---- Injected faults ---------------------------------------------------------------------------

struct FaultState {
  std::mutex mutex;
  InjectedFault fault;
  std::uint64_t written = 0;
  // Calls of each non-write kind so far.
  std::uint64_t calls[5] = {};
  bool tripped = false;
  std::vector<FaultEvent> log;
};

std::atomic<bool> g_fault_armed{false};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::_Exit(137);
}

// A positioned write through the armed fault: writes up to the budget, then strikes.
ssize_t faulty_pwrite(int fd, const void* data, std::size_t len, off_t at) {
  FaultState& s = fault_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (s.tripped) {
    if (!s.fault.sticky) return ::pwrite(fd, data, len, at);
    errno = s.fault.error_code;
    return -1;
  }
  const bool counted = s.fault.point == FaultPoint::kWrite;
  const std::uint64_t left = counted ? s.fault.at - s.written : UINT64_MAX;
  if (len <= left) {
    const ssize_t moved = ::pwrite(fd, data, len, at);
    if (moved > 0) s.written += static_cast<std::uint64_t>(moved);
    s.log.push_back({FaultPoint::kWrite, s.written});
    return moved;
  }
  if (left > 0) {
    const ssize_t moved = ::pwrite(fd, data, static_cast<std::size_t>(left), at);
    if (moved > 0) s.written += static_cast<std::uint64_t>(moved);
  }
  s.tripped = true;
  if (s.fault.action == FaultAction::kKill) die();
  errno = s.fault.error_code;
  return -1;
}

ssize_t checked_pwrite(int fd, const void* data, std::size_t len, off_t at) {
  if (g_fault_armed.load(std::memory_order_acquire)) return faulty_pwrite(fd, data, len, at);
  return ::pwrite(fd, data, len, at);
}

// The error a flush or rename of kind `point` fails with under the armed fault (a truncation
// passes kWrite: only a tripped sticky fault stops it); 0 when it may proceed.
int fault_blocks(FaultPoint point) {
  if (!g_fault_armed.load(std::memory_order_acquire)) return 0;
  FaultState& s = fault_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  if (s.tripped) return s.fault.sticky ? s.fault.error_code : 0;
  if (point == FaultPoint::kWrite) return 0;
  const std::uint64_t n = s.calls[static_cast<int>(point)]++;
  s.log.push_back({point, n});
  if (point != s.fault.point || n != s.fault.at) return 0;
  s.tripped = true;
  if (s.fault.action == FaultAction::kKill) die();
  return s.fault.error_code;
}

// fsync(2) or fdatasync(2) of `fd`, retried when interrupted.
Status flush(int fd, FaultPoint point) {
  if (const int code = fault_blocks(point)) return os_error(code);
  int rc;
  do {
    rc = point == FaultPoint::kFdatasync ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return Status::ok();
}

}  // namespace

void arm_fault(const InjectedFault& fault) {
  FaultState& s = fault_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  s.fault = fault;
  s.written = 0;
  std::fill(std::begin(s.calls), std::end(s.calls), 0);
  s.tripped = false;
  s.log.clear();
  g_fault_armed.store(true, std::memory_order_release);
}

void disarm_fault() {
  g_fault_armed.store(false, std::memory_order_release);
}

std::vector<FaultEvent> fault_log() {
  FaultState& s = fault_state();
  std::lock_guard<std::mutex> hold(s.mutex);
  return s.log;
}

Error os_error(int code) {
  char buf[256] = {};
  const char* text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
  return io_error(std::string(text) + " (os error " + std::to_string(code) + ")");
}

Error last_os_error() {
  return os_error(errno);
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Status Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return last_os_error();
  return Status::ok();
}

Result<Fd> open_file(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return Fd(fd);
}

Result<struct stat> stat_fd(const Fd& fd) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  return st;
}

Result<std::uint64_t> file_size(const Fd& fd) {
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(fd));
  return static_cast<std::uint64_t>(st.st_size);
}

Status read_exact_at(const Fd& fd, std::uint64_t pos, std::uint8_t* out, std::size_t len) {
  if (!position_ok(pos)) return os_error(EINVAL);
  return transfer_at(pos, len, kFillWholeBuffer, [&](std::size_t done, std::size_t want, off_t at) {
    return ::pread(fd.get(), out + done, want, at);
  });
}

Status write_all_at(const Fd& fd, std::uint64_t pos, const std::uint8_t* data, std::size_t len) {
  if (!position_ok(pos) || !position_ok(pos + len)) return os_error(EINVAL);
  return transfer_at(pos, len, kWriteWholeBuffer,
                     [&](std::size_t done, std::size_t want, off_t at) {
                       return checked_pwrite(fd.get(), data + done, want, at);
                     });
}

Status truncate_at(const Fd& fd, std::uint64_t len) {
  if (!position_ok(len)) return os_error(EINVAL);
  if (const int code = fault_blocks(FaultPoint::kWrite)) return os_error(code);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return Status::ok();
}

}  // namespace qov

namespace qov {

Status sync_fd(const Fd& fd) {
  return flush(fd.get(), FaultPoint::kFsync);
}

Status sync_data(const Fd& fd) {
  return flush(fd.get(), FaultPoint::kFdatasync);
}

std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status sync_parent_directory(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(const Fd fd, open_file(parent_directory(path), O_RDONLY | O_DIRECTORY));
  return flush(fd.get(), FaultPoint::kDirSync);
}

Status rename_path(const std::string& from, const std::string& to) {
  if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) {
    return os_error(EINVAL);
  }
  if (const int code = fault_blocks(FaultPoint::kRename)) return os_error(code);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return Status::ok();
}

Result<Fd> create_unique_file(const std::string& prefix, const std::string& suffix,
                              std::string& path) {
  if (prefix.find('\0') != std::string::npos || suffix.find('\0') != std::string::npos) {
    return os_error(EINVAL);
  }
  std::string name = prefix + "XXXXXX" + suffix;
  // mkostemps creates the file with O_CREAT | O_EXCL, mode 0600, trying other names while one
  // exists: an existing file, or a symbolic link, is never opened.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return last_os_error();
  path = std::move(name);
  return Fd(fd);
}

Result<std::uint64_t> random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    const ssize_t got = ::getrandom(out + done, sizeof value - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(got);
  }
  return value;
}

Result<struct stat> lstat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error();
  return st;
}

Result<struct stat> stat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return last_os_error();
  return st;
}

Status remove_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return Status::ok();
}

Result<std::string> resolved_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return last_os_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A file system that offers no flock locks (some network and user-space file systems) is used
// without them rather than refused. NFS emulates flock with record locks, which refuse an
// exclusive lock on a descriptor opened read-only (EBADF): such a lock is skipped too.
bool locks_unsupported(int code) {
  return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS || code == EBADF;
}

Status lock_fd(const Fd& fd, LockMode mode) {
  const int op = mode == LockMode::kShared ? LOCK_SH : LOCK_EX;
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && !locks_unsupported(errno)) return last_os_error();
  return Status::ok();
}

Result<bool> try_lock_fd(const Fd& fd, LockMode mode) {
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 || locks_unsupported(errno)) return true;
  if (errno == EWOULDBLOCK) return false;
  return last_os_error();
}

}  // namespace qov
