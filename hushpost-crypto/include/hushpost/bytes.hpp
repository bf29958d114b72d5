// Byte buffers, views and the result type shared by the crypto library.
// Thread safety: plain values; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "hushpost/memory_source.hpp"

namespace hushpost::crypto {

namespace detail {

// Leaves new elements uninitialised, so a chunk's buffer that is about to be overwritten
// is not zeroed first, and takes its memory from the buffer's MemorySource (the heap
// without one). The source goes with the buffer when it is copied, moved or swapped, so a
// buffer regrows from where it was made.
template <class T>
class BufferAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  BufferAllocator() noexcept = default;
  explicit BufferAllocator(MemorySource* source) noexcept : source_(source) {}
  template <class U>
  BufferAllocator(const BufferAllocator<U>& other) noexcept  // NOLINT: rebinding is implicit
      : source_(other.source()) {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if (source_ == nullptr) return std::allocator<T>().allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* memory = source_->allocate(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (source_ == nullptr) {
      std::allocator<T>().deallocate(p, n);
    } else {
      source_->deallocate(p, n * sizeof(T));
    }
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  [[nodiscard]] MemorySource* source() const noexcept { return source_; }
  friend bool operator==(const BufferAllocator& a, const BufferAllocator& b) noexcept {
    return a.source_ == b.source_;
  }

 private:
  MemorySource* source_ = nullptr;
};

}  // namespace detail

using Bytes = std::vector<std::uint8_t, detail::BufferAllocator<std::uint8_t>>;
// An empty buffer whose memory, as it grows, comes from `source` (the heap for nullptr).
[[nodiscard]] inline Bytes bytes_from(MemorySource* source) noexcept {
  return Bytes(detail::BufferAllocator<std::uint8_t>(source));
}
using ByteView = std::span<const std::uint8_t>;

// Every fallible operation of the library gives its value or a plain error text.
template <class T>
using Result = tl::expected<T, std::string>;

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends `bytes`, growing the buffer by doubling but never past `limit` bytes of room;
// the larger buffer comes from the same source. The copies are explicit memcpy calls:
// with this allocator libstdc++ copies elements one at a time (insert, reallocation), at
// a tenth of memcpy's speed.
void append_bytes(Bytes& out, ByteView bytes, std::uint64_t limit = UINT64_MAX);

// Owns secret bytes (a key, a check value) and wipes them when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  [[nodiscard]] ByteView view() const noexcept { return {data_.data(), data_.size()}; }
  [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> data_;
};

}  // namespace hushpost::crypto
