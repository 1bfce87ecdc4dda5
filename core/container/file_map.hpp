// A read-only view of a whole container file held for the life of its holder: the file named by
// the path at opening, mapped once. Whatever happens to the path afterwards (a compaction renaming
// a new file over it, the file being removed), the view keeps reading the file it opened. Bytes
// are read straight from the page cache: nothing is copied into a buffer of the caller's.
//
// The mapping assumes that nobody cuts the file short beneath it: the container's own mutations
// only ever write and truncate past the end of the data area, which the view reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/error.hpp"

namespace qov {

class FileMap {
 public:
  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  FileMap(FileMap&& o) noexcept;
  FileMap& operator=(FileMap&& o) noexcept;
  ~FileMap();

  // Opens and maps `path` read-only. Failures are I/O errors with the system's description.
  static Result<FileMap> open(const std::string& path);

  // Whether the path names the mapped file still (the same device and inode), as far as the
  // system tells; false when the path cannot be examined.
  bool is_at(const std::string& path) const;

  std::uint64_t size() const { return size_; }
  // The `len` bytes at `pos`, or nullptr when they do not lie inside the file (overflow-safe).
  // A zero-length range inside the file gives a valid pointer to no bytes.
  const std::uint8_t* range(std::uint64_t pos, std::uint64_t len) const;
  // Lets the system drop this process's pages of a range that was checked with range(); reading
  // it again later is still valid (the file's pages come back from the page cache or the disk).
  void drop(std::uint64_t pos, std::uint64_t len) const;

 private:
  void release();

  const std::uint8_t* data_ = nullptr;  // null for an empty file
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace qov
