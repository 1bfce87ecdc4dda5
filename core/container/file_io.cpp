#include "core/container/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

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

}  // namespace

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
                       return ::pwrite(fd.get(), data + done, want, at);
                     });
}

Status truncate_at(const Fd& fd, std::uint64_t len) {
  if (!position_ok(len)) return os_error(EINVAL);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return Status::ok();
}

}  // namespace qov
