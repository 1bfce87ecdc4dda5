/*
 * Implements HugePageAllocator::allocate. Requests of 2 MiB or more are 2 MiB aligned and, on
 * Linux, advised for huge pages. Smaller requests are 64-byte aligned. Sizes are rounded up to the
 * alignment, and a zero size takes one alignment unit.
 */
#include "core/search/huge_pages.hpp"

#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qov {

template <class T>
T* HugePageAllocator<T>::allocate(std::size_t count) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  constexpr std::size_t kLine = 64;
  // Leaves room for the rounding, so neither count * sizeof(T) nor the round-up can wrap.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHuge) throw std::bad_alloc();
  const std::size_t bytes = count * sizeof(T);
  const bool huge = bytes >= kHuge;
  const std::size_t align = huge ? kHuge : kLine;
  const std::size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (huge) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  return static_cast<T*>(p);
}

template struct HugePageAllocator<float>;
template struct HugePageAllocator<std::int8_t>;

}  // namespace qov
