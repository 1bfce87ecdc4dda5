// A read-only view of a whole container file held for the life of its holder: the file named by
// the path at opening, mapped once. Whatever happens to the path afterwards (a compaction renaming
// a new file over it, the file being removed), the view keeps reading the file it opened. Bytes
// are read straight from the page cache: nothing is copied into a buffer of the caller's.
//
// The mapping assumes that nobody cuts the file short beneath it: the container's own mutations
// only ever write and truncate past the end of the data area, which the view reads (besides the
// header's reserved word, which a mutation marks while it runs and the view never reads).
#pragma once

#include <atomic>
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
  // Whether the mapped file is the one with this device and inode.
  bool is_file(std::uint64_t device, std::uint64_t inode) const {
    return device == device_ && inode == inode_;
  }

  std::uint64_t size() const { return size_; }
  // The `len` bytes at `pos`, or nullptr when they do not lie inside the file (overflow-safe).
  // A zero-length range inside the file gives a valid pointer to no bytes.
  const std::uint8_t* range(std::uint64_t pos, std::uint64_t len) const;
  // Counts `len` bytes of the mapping as no longer needed by their reader. Once the count passes
  // the release budget, the system may drop every page of this mapping in this process (one call
  // for all of them, since each call interrupts every thread of the process to flush its address
  // translations), and the count starts again: the pages the mapping keeps resident stay below
  // what is in use plus the budget. Reading any range again later is still valid (its pages come
  // back from the page cache or the disk). Safe from several threads at once.
  void release(std::uint64_t len) const;
  // The release budget in bytes; the largest value (the default) never drops anything.
  void set_release_budget(std::uint64_t bytes) { budget_ = bytes; }

 private:
  void unmap();

  const std::uint8_t* data_ = nullptr;  // null for an empty file
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t budget_ = UINT64_MAX;
  mutable std::atomic<std::uint64_t> released_{0};
};

}  // namespace qov
