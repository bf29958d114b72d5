// 2 MiB-aligned anonymous mappings with transparent huge pages requested, and the
// released ones kept for reuse.
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto::detail {

namespace {

// The mapped length for a request: whole huge pages, or 0 when that would overflow.
std::size_t mapped_length(std::size_t size) noexcept {
  if (size == 0 || size > SIZE_MAX - HUGE_PAGE_SIZE) return 0;
  return (size + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
}

// Released mappings, kept up to KEEP_LIMIT bytes in all and handed out again, whole or
// in pieces. Memory this process has touched costs nothing to touch again, while a new
// page is zeroed by the kernel and, on a virtual machine, first backed by the host:
// about 2.5 ms per MiB of processor time here. So the key derivation's 64 MiB, wiped
// and released, become the download's two 32 MiB plaintext buffers, and the first
// pass's buffers the upload's chunk buffers.
class Kept {
 public:
  // A kept piece of exactly `length` bytes, or nullptr. When none is large enough, all
  // are unmapped: the process has gone on to larger buffers, and kept memory that serves
  // none of them would only add to its peak.
  void* take(std::size_t length) noexcept {
    std::unique_lock lock(mutex_);
    Range* best = nullptr;  // the smallest that is large enough
    for (Range& range : ranges_) {
      if (range.length >= length && (best == nullptr || range.length < best->length)) {
        best = &range;
      }
    }
    if (best == nullptr) {
      const auto dropped = std::exchange(ranges_, {});
      total_ = 0;
      lock.unlock();
      for (const Range& range : dropped) {
        if (range.length == 0) continue;
        // A later mapping at this address must not inherit the poisoning.
        ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(range.start), range.length);
        munmap(reinterpret_cast<void*>(range.start), range.length);
      }
      return nullptr;
    }
    void* memory = reinterpret_cast<void*>(best->start);
    best->start += length;
    best->length -= length;
    total_ -= length;
    ASAN_UNPOISON_MEMORY_REGION(memory, length);
    return memory;
  }

  // False when keeping it would pass the limit or no slot is free; the caller unmaps it.
  bool give(void* memory, std::size_t length) noexcept {
    std::lock_guard lock(mutex_);
    if (length > KEEP_LIMIT - total_) return false;
    for (Range& range : ranges_) {
      if (range.length == 0) {
        range = Range{reinterpret_cast<std::uintptr_t>(memory), length};
        total_ += length;
        // Under AddressSanitizer a use after release is still caught, as it was when the
        // mapping went away at once.
        ASAN_POISON_MEMORY_REGION(memory, length);
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t KEEP_LIMIT = std::size_t{128} << 20;
  struct Range {
    std::uintptr_t start = 0;
    std::size_t length = 0;  // 0: a free slot
  };

  std::mutex mutex_;
  std::array<Range, 16> ranges_{};
  std::size_t total_ = 0;
};

// Never destroyed: buffers may still be released while static objects are destroyed.
Kept& kept() noexcept {
  static Kept* const instance = new Kept;
  return *instance;
}

}  // namespace

void exclude_from_core_dumps(void* memory, std::size_t length) noexcept {
  // Refused only by kernels older than 3.4; the process is not dumpable in any case.
  (void)madvise(memory, length, MADV_DONTDUMP);
}

void* map_huge_pages(std::size_t size) noexcept {
  const std::size_t length = mapped_length(size);
  if (length == 0 || length > SIZE_MAX - HUGE_PAGE_SIZE) return nullptr;
  if (void* reused = kept().take(length)) return reused;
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
  // These buffers hold keys, plaintext and compressed plaintext, here and once kept.
  exclude_from_core_dumps(memory, length);
  return memory;
}

void unmap_huge_pages(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  const std::size_t length = mapped_length(size);
  if (!kept().give(memory, length)) munmap(memory, length);
}

}  // namespace hushpost::crypto::detail
