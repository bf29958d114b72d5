// Reading a file (or anything read by offset, such as an archive made from a listing) in
// pieces of one size, on a thread of its own that keeps a few pieces ahead of the caller,
// and fingerprinting what it read. The caller's work on
// one piece (compressing it, copying it into chunks) overlaps the reading of the next.
// Thread safety: one caller; the reading thread is this object's own (doc/architecture.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <xxhash.h>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"

namespace hushpost {

// Fills `into` with the bytes from `offset` on; how many (fewer only at the end). Called
// on the reading thread, once more with an empty `into` when the range ends there. Its
// errors end the reading as they are.
using ReadAt =
    std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

class ReadAhead {
 public:
  // Starts reading `fd` (which must outlive this object) at offset `start`, up to
  // `length` bytes or the end of the file. Every piece but the last is `piece_size`
  // bytes, wherever the OS splits its reads. `expected_size`, the file's size when it
  // was opened, only sizes the buffers: a small file is read into small ones.
  ReadAhead(int fd, std::size_t piece_size, std::uint64_t expected_size, std::uint64_t start = 0,
            std::uint64_t length = UINT64_MAX);
  // The same through `read_at`, which the reading thread owns.
  ReadAhead(ReadAt read_at, std::size_t piece_size, std::uint64_t expected_size,
            std::uint64_t start, std::uint64_t length);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stops the reading thread, at the end of its current read, and waits for it.
  ~ReadAhead();

  // The next piece, valid until the next call; empty at the end of the file. An OS error
  // comes as its text, without context (through `read_at`, as it gives it); the reading
  // ends with it.
  [[nodiscard]] Result<crypto::ByteView> next();
  // The fingerprint of everything read, once next() has given the end.
  [[nodiscard]] XXH64_hash_t digest() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hushpost
