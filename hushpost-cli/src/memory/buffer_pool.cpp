// 2 MiB-aligned anonymous mappings with transparent huge pages requested, the released
// ones kept for reuse, and the heap for small requests.
#include "memory/buffer_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace hushpost {
namespace {

constexpr std::size_t KEEP_LIMIT = std::size_t{128} << 20;

// The mapped length for a request: whole huge pages, or 0 when that would overflow.
std::size_t mapped_length(std::size_t size) noexcept {
  if (size == 0 || size > SIZE_MAX - 2 * HUGE_PAGE_SIZE) return 0;
  return (size + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
}

void* map_huge_pages(std::size_t length) noexcept {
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
  // Both are hints: without huge pages the mapping still works with 4 KiB pages, and only
  // kernels older than 3.4 refuse the exclusion (the process is not dumpable in any case).
  (void)madvise(memory, length, MADV_HUGEPAGE);
  // These buffers hold keys, plaintext and compressed plaintext, here and once kept.
  (void)madvise(memory, length, MADV_DONTDUMP);
  return memory;
}

// Wipes the pages of a mapping that hold anything. A page that is not resident was never
// touched and reads as zeros, or was swapped out, and then its bytes are on the swap
// device, which writing zeros here would not reach; writing it would only fault it in and
// add it to the process's memory (a buffer reserved for more than it got, kept in the
// pool, would come back whole). When the kernel cannot say, everything is wiped.
void wipe_resident(void* memory, std::size_t size) noexcept {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t pages = (size + page - 1) / page;
  std::vector<unsigned char> resident;
  try {
    resident.resize(pages);
  } catch (const std::bad_alloc&) {
    explicit_bzero(memory, size);
    return;
  }
  if (mincore(memory, size, resident.data()) != 0) {
    explicit_bzero(memory, size);
    return;
  }
  auto* bytes = static_cast<std::uint8_t*>(memory);
  for (std::size_t first = 0; first < pages;) {
    if ((resident[first] & 1U) == 0) {
      ++first;
      continue;
    }
    std::size_t end = first + 1;
    while (end < pages && (resident[end] & 1U) != 0) ++end;
    const std::size_t from = first * page;
    explicit_bzero(bytes + from, std::min(end * page, size) - from);
    first = end;
  }
}

void unmap(std::uintptr_t start, std::size_t length) noexcept {
  // A later mapping at this address must not inherit the poisoning.
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(start), length);
  munmap(reinterpret_cast<void*>(start), length);
}

}  // namespace

BufferPool::BufferPool(std::size_t keep_limit) noexcept : keep_limit_(keep_limit) {}

BufferPool::~BufferPool() {
  for (const Range& range : ranges_) {
    if (range.length != 0) unmap(range.start, range.length);
  }
}

void* BufferPool::allocate(std::size_t size) noexcept {
  if (size < MAPPED_MIN) return ::operator new(size == 0 ? 1 : size, std::nothrow);
  const std::size_t length = mapped_length(size);
  if (length == 0) return nullptr;
  if (void* reused = take(length)) return reused;
  return map_huge_pages(length);
}

void BufferPool::deallocate(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < MAPPED_MIN) {
    explicit_bzero(memory, size);
  } else {
    wipe_resident(memory, size);
  }
  deallocate_wiped(memory, size);
}

void BufferPool::deallocate_wiped(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if (size < MAPPED_MIN) {
    ::operator delete(memory);
    return;
  }
  const std::size_t length = mapped_length(size);
  if (!give(memory, length)) unmap(reinterpret_cast<std::uintptr_t>(memory), length);
}

std::size_t BufferPool::kept() const noexcept {
  std::lock_guard lock(mutex_);
  return total_;
}

// A kept piece of exactly `length` bytes, or nullptr. When none is large enough, all are
// unmapped: the process has gone on to larger buffers, and kept memory that serves none
// of them would only add to its peak.
void* BufferPool::take(std::size_t length) noexcept {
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
      if (range.length != 0) unmap(range.start, range.length);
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
bool BufferPool::give(void* memory, std::size_t length) noexcept {
  std::lock_guard lock(mutex_);
  if (length > keep_limit_ - total_) return false;
  for (Range& range : ranges_) {
    if (range.length == 0) {
      range = Range{reinterpret_cast<std::uintptr_t>(memory), length};
      total_ += length;
      // Under AddressSanitizer a use after release is still caught, as it would be if
      // the mapping went away at once.
      ASAN_POISON_MEMORY_REGION(memory, length);
      return true;
    }
  }
  return false;
}

BufferPool& buffer_pool() noexcept {
  static BufferPool* const pool = new BufferPool(KEEP_LIMIT);
  return *pool;
}

crypto::MemorySource* memory_for(std::uint64_t size) noexcept {
  return size >= LARGE_BUFFER_MIN ? &buffer_pool() : nullptr;
}

crypto::Bytes pooled_bytes() noexcept { return crypto::bytes_from(&buffer_pool()); }

LentArea::LentArea(BufferPool& pool, std::size_t size) noexcept : pool_(pool) {
  if (size < MAPPED_MIN) return;
  memory_ = static_cast<std::uint8_t*>(pool.allocate(size));
  if (memory_ != nullptr) size_ = size;
}

LentArea::~LentArea() { pool_.deallocate_wiped(memory_, size_); }

}  // namespace hushpost
