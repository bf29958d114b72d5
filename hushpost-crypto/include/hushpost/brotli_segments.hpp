// One Brotli stream made of segments compressed in parallel.
//
// The input is cut into segments of BROTLI_SEGMENT bytes (the last may be shorter), and
// each segment is coded on its own thread in blocks of BROTLI_BLOCK bytes. A block whose
// bytes are as evenly spread as random data's (encrypted or already-compressed content)
// is stored as an uncompressed meta-block; each run of other blocks is compressed by its
// own encoder (quality 4, window 22, generic mode, no dictionary), told where in the
// stream its input starts: one starting at the stream's start writes the stream header
// (a stored first block writes it itself), the others none, and none refers to data
// before its own start. Each run ends with a flush, which leaves its output byte-aligned
// and without a last block; the outputs are joined in order and the stream ends with the
// single byte 0x03, an empty last meta-block. What results is one standard stream
// (RFC 7932): every part of it is a meta-block a single encoder could have written, so
// any conforming decoder reads it. A stored block costs 3 bytes over its size, about
// what an encoder's own uncompressed meta-blocks cost on such data; what storing gives
// up is a repeat of such a block within the window, which an encoder would have found.
// Its bytes depend only on the input, never on the number of threads, because the
// segment size is a constant of the format, chosen as the smallest whose cost in size
// against one encoder stays well under 1% on text and on a tarball (bench/NOTES.md).
// Thread safety: each call runs and joins its own threads; the callbacks of one call are
// called as documented below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "hushpost/bytes.hpp"
#include "hushpost/compress.hpp"

namespace hushpost::crypto {

inline constexpr std::size_t BROTLI_SEGMENT = std::size_t{64} << 20;
// Blocks are counted from each segment's start; the last of a segment may be shorter.
inline constexpr std::size_t BROTLI_BLOCK = std::size_t{1} << 20;
// The empty last meta-block that ends a stream of segments.
inline constexpr std::uint8_t BROTLI_STREAM_END = 0x03;

// Takes a segment's input, in order; false stops the segment (the run ends).
using SegmentFeed = std::function<bool(ByteView)>;

struct SegmentJob {
  std::uint64_t index = 0;  // the segment's input starts at index * BROTLI_SEGMENT
  std::uint64_t size = 0;   // its input's size, at most BROTLI_SEGMENT
  // Gives the segment's input to `feed` (on a worker thread); false stops the run, and
  // the caller keeps its own reason.
  std::function<bool(const SegmentFeed& feed)> input;
  // Where the output goes as it is made (on the worker thread), rather than being
  // gathered for `take`; false stops the run.
  std::function<bool(ByteView)> output;
  // Where the segment's encoder and its gathered output take their memory (the heap for
  // nullptr).
  MemorySource* memory = nullptr;
};

// A finished segment: its output when it was gathered, and its size in any case.
struct SegmentOutput {
  Bytes bytes;
  std::uint64_t size = 0;
};

// The next segment to compress, in order of index (on the calling thread): false stops
// the run; leaving `job` empty ends it.
using NextSegment = std::function<bool(std::optional<SegmentJob>& job)>;
// Receives each segment's output in order of index (on the calling thread); false stops
// the run.
using TakeSegment = std::function<bool(std::uint64_t index, SegmentOutput output)>;

// Compresses the segments `next` gives on up to `threads` threads at once. A segment is
// started only when fewer than `threads` started ones have yet to be taken, so at most
// `threads` inputs and gathered outputs exist at a time. Returns true when every segment was
// taken, false when a callback stopped the run, or "brotli ...: ..." when an encoder
// failed. Every thread has ended when it returns.
[[nodiscard]] Result<bool> compress_segments(unsigned threads, const NextSegment& next,
                                             const TakeSegment& take);

// The ending of a stream whose segments `segments_written` are: the empty stream when
// there are none, else BROTLI_STREAM_END.
[[nodiscard]] Bytes brotli_stream_end(std::uint64_t segments_written);

// A whole stream of `data` in segments on `threads` threads; the same bytes for any
// number of threads.
// Encoders and buffers, the stream included, take their memory from `memory` (the heap
// when it is null).
[[nodiscard]] Result<Bytes> brotli_compress_segmented(ByteView data, unsigned threads,
                                                      MemorySource* memory = nullptr);

}  // namespace hushpost::crypto
