// The program's large buffers: where they come from, and their reuse. A buffer from a
// million bytes up gets a 2 MiB-aligned mapping of its own with transparent huge pages
// requested (faulting in fresh 4 KiB pages would otherwise dominate sealing or
// decompressing a chunk into a new buffer; bench/NOTES.md), left out of core dumps;
// smaller ones come from the heap. Released mappings are kept, up to a limit, and
// handed out again whole or in pieces: memory this process has touched costs nothing to
// touch again, while a new page is zeroed by the kernel and, on a virtual machine, first
// backed by the host. So the key derivation's work area becomes the download's two
// plaintext buffers of CHUNK_SIZE, and the first pass's buffers the upload's chunk buffers.
// Everything given back is wiped first, whether it is kept or goes back to the system: it
// may have held plaintext or keys. Its owner reuses a buffer as it likes meanwhile.
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "hushpost/bytes.hpp"
#include "hushpost/memory_source.hpp"

namespace hushpost {

inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;
// Requests from this size up are mapped; smaller ones come from the heap.
inline constexpr std::size_t MAPPED_MIN = std::size_t{1} << 20;
// Buffers and encoders expected to hold this much or more draw on the pool; below it, a
// huge page zeroed whole at its first touch would cost more than the faults it saves.
inline constexpr std::size_t LARGE_BUFFER_MIN = std::size_t{4} << 20;

class BufferPool final : public crypto::MemorySource {
 public:
  // Keeps up to `keep_limit` bytes of released mappings.
  explicit BufferPool(std::size_t keep_limit) noexcept;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  // Unmaps what it keeps.
  ~BufferPool();

  // A kept piece or a new mapping of `size` rounded up to whole huge pages, from
  // MAPPED_MIN up; heap memory below; nullptr when there is none.
  [[nodiscard]] void* allocate(std::size_t size) noexcept override;
  // Wipes the `size` bytes (of a mapping, the pages that are resident: the others hold
  // nothing it could reach), then keeps the mapping or unmaps it (heap memory is freed).
  void deallocate(void* memory, std::size_t size) noexcept override;
  // The same for memory its user has wiped already (a key derivation's area).
  void deallocate_wiped(void* memory, std::size_t size) noexcept;

  // The bytes kept for reuse.
  [[nodiscard]] std::size_t kept() const noexcept;

 private:
  void* take(std::size_t length) noexcept;
  bool give(void* memory, std::size_t length) noexcept;

  struct Range {
    std::uintptr_t start = 0;
    std::size_t length = 0;  // 0: a free slot
  };
  std::size_t keep_limit_;
  mutable std::mutex mutex_;
  std::array<Range, 16> ranges_{};
  std::size_t total_ = 0;
};

// The program's pool, keeping up to 128 MiB. Never destroyed: buffers may still be
// released while static objects are destroyed.
[[nodiscard]] BufferPool& buffer_pool() noexcept;

// Where a buffer or an encoder expected to hold about `size` bytes takes its memory: the
// program's pool from LARGE_BUFFER_MIN up, else the heap (nullptr).
[[nodiscard]] crypto::MemorySource* memory_for(std::uint64_t size) noexcept;

// An empty buffer whose memory comes from the program's pool.
[[nodiscard]] crypto::Bytes pooled_bytes() noexcept;

// Memory of a pool lent to a job that wipes it itself before it ends (a key derivation),
// given back when this goes. Empty below MAPPED_MIN (such a job maps its own) or when the
// pool has none.
class LentArea {
 public:
  LentArea(BufferPool& pool, std::size_t size) noexcept;
  LentArea(const LentArea&) = delete;
  LentArea& operator=(const LentArea&) = delete;
  ~LentArea();

  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return {memory_, size_}; }

 private:
  BufferPool& pool_;
  std::uint8_t* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace hushpost
