#include "core/container/file_map.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "core/container/file_io.hpp"

namespace qov {

FileMap::FileMap(FileMap&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      device_(o.device_),
      inode_(o.inode_) {}

FileMap& FileMap::operator=(FileMap&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    device_ = o.device_;
    inode_ = o.inode_;
  }
  return *this;
}

FileMap::~FileMap() {
  release();
}

void FileMap::release() {
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

Result<FileMap> FileMap::open(const std::string& path) {
  QOV_ASSIGN_OR_RETURN(Fd fd, open_file(path, O_RDONLY));
  QOV_ASSIGN_OR_RETURN(const struct stat st, stat_fd(fd));
  if (st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    return io_error("file too large to map");
  }
  FileMap m;
  m.size_ = static_cast<std::uint64_t>(st.st_size);
  m.device_ = static_cast<std::uint64_t>(st.st_dev);
  m.inode_ = static_cast<std::uint64_t>(st.st_ino);
  if (m.size_ > 0) {
    void* p = mmap(nullptr, static_cast<std::size_t>(m.size_), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return last_os_error();
    m.data_ = static_cast<const std::uint8_t*>(p);
  }
  // The mapping holds the file by itself: the descriptor closes here.
  return m;
}

bool FileMap::is_at(const std::string& path) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device_ &&
         static_cast<std::uint64_t>(st.st_ino) == inode_;
}

const std::uint8_t* FileMap::range(std::uint64_t pos, std::uint64_t len) const {
  if (!range_in_file(pos, len, size_)) return nullptr;
  static constexpr std::uint8_t kNothing = 0;
  if (data_ == nullptr) return &kNothing;  // only zero-length ranges lie inside an empty file
  return data_ + pos;
}

void FileMap::drop(std::uint64_t pos, std::uint64_t len) const {
  if (data_ == nullptr || len == 0) return;
  // Only whole pages inside the range: the pages at its edges may hold other batches' bytes.
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t first = (pos + page - 1) / page * page;
  const std::uint64_t last = (pos + len) / page * page;
  if (last <= first) return;
  // Advice only: a failure leaves the pages where they are.
  madvise(const_cast<std::uint8_t*>(data_) + first, static_cast<std::size_t>(last - first),
          MADV_DONTNEED);
}

}  // namespace qov
