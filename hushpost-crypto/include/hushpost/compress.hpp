// Brotli compression (quality 4, lgwin 22) and decompression bounded by a declared size:
// whole buffers, or streams fed piece by piece. The functions are pure and thread-safe;
// an encoder or decoder object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

// Receives output as it is produced; a non-empty text stops the stream with that error.
using BrotliSink = std::function<std::string(ByteView)>;

// One Brotli stream made from input given in pieces. Fed pieces of at least
// BrotliEncoder::MIN_PIECE bytes (the last may be shorter), the stream is byte for byte
// the one brotli_compress makes of the whole input: the encoder sizes its hash table
// from the first piece, and from this size on it picks the one the whole input gets.
class BrotliEncoder {
 public:
  static constexpr std::size_t MIN_PIECE = std::size_t{1} << 20;

  // "brotli compress: encoder failed" when the encoder cannot be set up. Its memory
  // comes from `memory` (memory_source.hpp), or from the heap without one; the stream is
  // the same wherever it comes from.
  [[nodiscard]] static Result<BrotliEncoder> create(MemorySource* memory = nullptr);
  // An encoder of one segment of a longer stream (see brotli_segments.hpp): its input
  // starts `offset` bytes into the stream and is at most `segment_size` bytes. Offset 0
  // writes the stream's header; any other writes none and never refers back past the
  // segment's start. Its stream ends with end_segment, never finish.
  [[nodiscard]] static Result<BrotliEncoder> create_segment(std::uint64_t offset,
                                                            std::uint64_t segment_size,
                                                            MemorySource* memory = nullptr);
  BrotliEncoder(BrotliEncoder&&) noexcept;
  BrotliEncoder& operator=(BrotliEncoder&&) noexcept;
  ~BrotliEncoder();

  // Compresses `piece`; output goes to `sink`. "brotli compress: ..." on failure.
  [[nodiscard]] Result<void> write(ByteView piece, const BrotliSink& sink);
  // Ends the stream; "brotli flush: ..." or "brotli finish: ..." on failure.
  [[nodiscard]] Result<void> finish(const BrotliSink& sink);
  // Ends a segment: all its input coded, the output byte-aligned, no last block.
  // "brotli flush: ..." on failure.
  [[nodiscard]] Result<void> end_segment(const BrotliSink& sink);

 private:
  struct State;
  explicit BrotliEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One Brotli stream decoded as its pieces arrive, at most `bound` bytes of output.
class BrotliDecoder {
 public:
  // "brotli decompress: Out of memory" when the decoder cannot be made. Its memory (the
  // window's ring buffer above all) comes from `memory`, or from the heap without one.
  [[nodiscard]] static Result<BrotliDecoder> create(std::uint64_t bound,
                                                    MemorySource* memory = nullptr);
  BrotliDecoder(BrotliDecoder&&) noexcept;
  BrotliDecoder& operator=(BrotliDecoder&&) noexcept;
  ~BrotliDecoder();

  // Decodes `piece`; output goes to `sink`. "decompressed size exceeds declared
  // file_size" past the bound (no output beyond it reaches the sink), "brotli
  // decompress: Invalid Data" for a corrupt stream. Bytes after the end are ignored.
  [[nodiscard]] Result<void> write(ByteView piece, const BrotliSink& sink);
  // After the last piece: "brotli decompress: Invalid Data" unless the stream ended.
  [[nodiscard]] Result<void> finish() const;

 private:
  struct State;
  explicit BrotliDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One complete Brotli stream of data, or "brotli compress: ...", "brotli flush: ..." or
// "brotli finish: ..." when the encoder fails at that stage.
[[nodiscard]] Result<Bytes> brotli_compress(ByteView data);

// At most `bound` bytes of output; "decompressed size exceeds declared file_size" past it,
// "brotli decompress: Invalid Data" for a corrupt, cut or empty stream. Bytes after the
// end of the stream are ignored.
[[nodiscard]] Result<Bytes> brotli_decompress(ByteView stream, std::uint64_t bound);

}  // namespace hushpost::crypto
