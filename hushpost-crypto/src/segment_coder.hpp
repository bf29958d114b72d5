// Codes one segment of a segmented stream block by block (see brotli_segments.hpp).
// Thread safety: an object belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "hushpost/bytes.hpp"
#include "hushpost/compress.hpp"

namespace hushpost::crypto {

// True when a block cannot get meaningfully smaller: the bytes of a sample spread over it
// are so evenly spread that coding each byte by its frequency would save under 1/800 of
// their size. Random data, encrypted and already-compressed files are; text, code and
// tables never are.
[[nodiscard]] bool looks_incompressible(ByteView block) noexcept;

// A segment's input, taken in pieces of any size and coded in blocks of BROTLI_BLOCK
// bytes counted from the segment's start. A block that looks incompressible is stored as
// an uncompressed meta-block, so random data costs a pass over its bytes rather than a
// search for matches that are not there; runs of other blocks go through one encoder,
// started at the run's offset in the stream. The output depends only on the input and
// the offset, never on the pieces it was given in.
class SegmentCoder {
 public:
  // Encoders and the block being gathered take their memory from `memory` (the heap when
  // it is null).
  SegmentCoder(std::uint64_t offset, std::uint64_t size, BrotliSink sink,
               MemorySource* memory = nullptr);

  // Takes the next piece; "brotli ...: ..." or the sink's text on failure.
  [[nodiscard]] Result<void> write(ByteView piece);
  // Codes what is left and ends the segment byte-aligned, without a last block.
  [[nodiscard]] Result<void> end();

 private:
  [[nodiscard]] std::uint64_t block_length() const noexcept;
  [[nodiscard]] Result<void> code_block(ByteView block);
  [[nodiscard]] Result<void> store(ByteView block);
  [[nodiscard]] Result<void> end_run();
  [[nodiscard]] Result<void> emit(ByteView bytes) const;

  std::uint64_t offset_;  // where the segment starts in the stream
  std::uint64_t size_;    // the segment's input size
  std::uint64_t coded_ = 0;
  BrotliSink sink_;
  MemorySource* memory_;
  Bytes pending_;  // the start of a block that arrived in several pieces
  std::optional<BrotliEncoder> run_;
};

}  // namespace hushpost::crypto
