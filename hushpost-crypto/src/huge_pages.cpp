// 2 MiB-aligned anonymous mappings with transparent huge pages requested.
#include <sys/mman.h>

#include <cstdint>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto::detail {

namespace {

// The mapped length for a request: whole huge pages, or 0 when that would overflow.
std::size_t mapped_length(std::size_t size) noexcept {
  if (size == 0 || size > SIZE_MAX - HUGE_PAGE_SIZE) return 0;
  return (size + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
}

}  // namespace

void* map_huge_pages(std::size_t size) noexcept {
  const std::size_t length = mapped_length(size);
  if (length == 0 || length > SIZE_MAX - HUGE_PAGE_SIZE) return nullptr;
  // Over-map by one huge page, then trim both ends so the start is 2 MiB-aligned;
  // the kernel can only back aligned 2 MiB ranges with huge pages.
  const std::size_t padded = length + HUGE_PAGE_SIZE;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + HUGE_PAGE_SIZE - 1) & ~std::uintptr_t{HUGE_PAGE_SIZE - 1};
  const std::size_t head = aligned - base;
  const std::size_t tail = padded - head - length;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* memory = reinterpret_cast<void*>(aligned);
  // Only a hint: without huge pages the mapping still works with 4 KiB pages.
  (void)madvise(memory, length, MADV_HUGEPAGE);
  return memory;
}

void unmap_huge_pages(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  munmap(memory, mapped_length(size));
}

}  // namespace hushpost::crypto::detail
