// MemorySource: where a caller's large buffers come from. The library keeps no memory of
// its own between calls and sets no policy for the process: a caller that wants its large
// buffers from a pool of its own, on huge pages, or reused across calls, gives a source;
// the library's buffers made for that caller (Bytes, see bytes.hpp) and the Brotli
// encoders and decoders it asks for then take their memory from it, and give it back there.
// Without a source the library allocates from the heap.
// Thread safety: a source given to the library is called from whichever thread the
// library works on (Brotli's segment workers), so it must be thread-safe.
#pragma once

#include <cstddef>

namespace hushpost::crypto {

class MemorySource {
 public:
  // At least `size` bytes (size > 0), aligned as malloc aligns, their contents
  // unspecified; nullptr when there is no memory.
  [[nodiscard]] virtual void* allocate(std::size_t size) noexcept = 0;
  // Memory from allocate, with the size it was asked for. It may hold plaintext or keys:
  // what the source does with it next (wipe, keep, unmap) is its own choice.
  virtual void deallocate(void* memory, std::size_t size) noexcept = 0;

 protected:
  MemorySource() = default;
  MemorySource(const MemorySource&) = default;
  MemorySource& operator=(const MemorySource&) = default;
  ~MemorySource() = default;
};

}  // namespace hushpost::crypto
