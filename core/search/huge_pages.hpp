// Allocation for the searcher's large read-mostly arrays (the eager corpus, its int8 codes) and
// the small rows its kernels read over and over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qov {

// Large blocks are aligned to 2 MiB and marked for transparent huge pages where the system offers
// them, so that scoring rows scattered over a large corpus does not miss the TLB on almost every
// row; smaller ones start on a cache line. Either way, rows whose size is a multiple of 64 bytes
// each start on a cache line: a row read across lines costs its products about a tenth more.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t count);
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

extern template struct HugePageAllocator<float>;
extern template struct HugePageAllocator<std::int8_t>;

}  // namespace qov
