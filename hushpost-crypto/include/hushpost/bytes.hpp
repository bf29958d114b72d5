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
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace hushpost::crypto {

namespace detail {
// Buffers from this size up live in their own 2 MiB-aligned mapping with transparent
// huge pages requested: a fresh 4 KiB page costs about 11 us to fault in, which would
// otherwise dominate sealing or decompressing a 32 MiB chunk into a new buffer.
inline constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;
inline constexpr std::size_t LARGE_BUFFER_MIN = std::size_t{4} << 20;

// A 2 MiB-aligned mapping of at least `size` bytes with huge pages requested, or
// nullptr. Its contents are unspecified, as malloc's are: it may be a piece of one this
// process released before. Release it with unmap_huge_pages and the same size; as it
// may be handed out again, key material in it is wiped first.
// The mapping is left out of core dumps.
[[nodiscard]] void* map_huge_pages(std::size_t size) noexcept;
void unmap_huge_pages(void* memory, std::size_t size) noexcept;
// Leaves the pages of [memory, memory + length) out of core dumps; page-aligned `memory`.
void exclude_from_core_dumps(void* memory, std::size_t length) noexcept;

// An allocator that leaves new elements uninitialised, so a 32 MiB buffer that is
// about to be overwritten is not zeroed first.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n >= LARGE_BUFFER_MIN / sizeof(T) && n <= SIZE_MAX / sizeof(T)) {
      void* memory = map_huge_pages(n * sizeof(T));
      if (memory == nullptr) throw std::bad_alloc();
      return static_cast<T*>(memory);
    }
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n >= LARGE_BUFFER_MIN / sizeof(T) && n <= SIZE_MAX / sizeof(T)) {
      unmap_huge_pages(p, n * sizeof(T));
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace detail

using Bytes = std::vector<std::uint8_t, detail::DefaultInitAllocator<std::uint8_t>>;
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

// Appends `bytes`, growing the buffer by doubling but never past `limit` bytes of room.
// The copies are explicit memcpy calls: with this allocator libstdc++ copies elements one
// at a time (insert, reallocation), at a tenth of memcpy's speed.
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
