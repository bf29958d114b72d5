// One Brotli stream made of segments compressed in parallel.
//
// The input is cut into segments of BROTLI_SEGMENT bytes (the last may be shorter). Each
// segment is compressed by its own encoder (quality 4, window 22, generic mode, no
// dictionary), told where in the stream its input starts: the first writes the stream
// header, the others none, and none refers to data before its own start. Each segment
// ends with a flush, which leaves its output byte-aligned and without a last block; the
// outputs are joined in order and the stream ends with the single byte 0x03, an empty
// last meta-block. What results is one standard stream (RFC 7932): every part of it is a
// meta-block a single encoder could have written, so any conforming decoder reads it.
// Its bytes depend only on the input, never on the number of threads, because the
// segment size is a constant of the format. Against one encoder over the whole input it
// costs about 0.1% in size on log text and 0.2% on a tarball of system headers and
// documentation (32 MiB segments cost 1.1% on that tarball).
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
[[nodiscard]] Result<Bytes> brotli_compress_segmented(ByteView data, unsigned threads);

}  // namespace hushpost::crypto
