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
      inode_(o.inode_),
      budget_(o.budget_),
      released_(o.released_.exchange(0)) {}

FileMap& FileMap::operator=(FileMap&& o) noexcept {
  if (this != &o) {
    unmap();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    device_ = o.device_;
    inode_ = o.inode_;
    budget_ = o.budget_;
    released_.store(o.released_.exchange(0));
  }
  return *this;
}

FileMap::~FileMap() {
  unmap();
}

void FileMap::unmap() {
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

void FileMap::release(std::uint64_t len) const {
  if (data_ == nullptr || len == 0 || budget_ == UINT64_MAX) return;
  const std::uint64_t total = released_.fetch_add(len) + len;
  if (total < budget_) return;
  // One thread wins the reset and drops the pages; the others go on counting.
  std::uint64_t seen = total;
  while (seen >= budget_ && !released_.compare_exchange_weak(seen, 0)) {
  }
  if (seen < budget_) return;
  // Advice only: a failure leaves the pages where they are. The pages of a shared file mapping
  // come back unchanged from the page cache when read again, even by a thread reading meanwhile.
  madvise(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_), MADV_DONTNEED);
}

}  // namespace qov
