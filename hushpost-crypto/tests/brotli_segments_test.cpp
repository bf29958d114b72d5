// The segmented Brotli stream: read back by independent decoders (the brotli tool and
// Python's brotli module) at the seams between segments, and the same bytes on any
// number of threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hushpost/brotli_segments.hpp"
#include "hushpost/compress.hpp"
#include "hushpost/random.hpp"
#include "recording_source.hpp"
#include "segment_coder.hpp"
#include "text_like.hpp"

namespace hushpost::crypto {
namespace {

// A stream in a temporary file, removed with this object.
class StreamFile {
 public:
  explicit StreamFile(ByteView stream) {
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    ::close(fd);
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile() { std::remove(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_ = (std::filesystem::temp_directory_path() / "segments-XXXXXX").string();
};

// What `command` (reading the stream's file) writes on its standard output; its exit
// status must be 0.
Bytes run_decoder(const std::string& command) {
  FILE* out = ::popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  Bytes decoded;
  std::uint8_t buffer[1 << 16];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) {
    decoded.insert(decoded.end(), buffer, buffer + n);
  }
  EXPECT_EQ(::pclose(out), 0) << command;
  return decoded;
}

// The independent decoders, each given the stream's file.
std::string brotli_tool(const std::string& file) { return "brotli -d -c " + file; }
std::string python_module(const std::string& file) {
  // The system's Python, which has Debian's brotli module.
  return "/usr/bin/python3 -c 'import brotli, sys; "
         "sys.stdout.buffer.write(brotli.decompress(open(sys.argv[1], \"rb\").read()))' " +
         file;
}

// Input with both dictionary words and long matches, and a stretch of random bytes
// that crosses the first seam.
Bytes mixed_input(std::size_t size) {
  Bytes data = text_like(size);
  if (size > BROTLI_SEGMENT + 4096) {
    auto noise = random_bytes(8192);
    std::copy(noise->begin(), noise->end(), data.begin() + BROTLI_SEGMENT - 4096);
  }
  return data;
}

TEST(BrotliSegments, IndependentDecodersReadEverySeam) {
  const std::size_t sizes[] = {0,
                               1,
                               5000,
                               BROTLI_SEGMENT,
                               BROTLI_SEGMENT + 1,
                               BROTLI_SEGMENT + 2,
                               BROTLI_SEGMENT + 3,
                               2 * BROTLI_SEGMENT + 12345};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = mixed_input(size);
    const auto stream = brotli_compress_segmented(data, 2);
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_LT(stream->size(), data.size() / 4 + 64);  // compressed, not stored
    const StreamFile file(*stream);
    EXPECT_TRUE(run_decoder(brotli_tool(file.path())) == data);
    EXPECT_TRUE(run_decoder(python_module(file.path())) == data);
    EXPECT_TRUE(brotli_decompress(*stream, size) == data);
  }
}

TEST(BrotliSegments, SameBytesOnAnyNumberOfThreads) {
  const Bytes data = mixed_input(3 * BROTLI_SEGMENT + 777);
  const Bytes one = *brotli_compress_segmented(data, 1);
  for (unsigned threads : {2U, 5U}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(*brotli_compress_segmented(data, threads) == one);
  }
  EXPECT_TRUE(brotli_decompress(one, data.size()) == data);
}

// A run's memory source serves its encoders and the gathered output; the stream keeps the
// source, every block goes back, and the bytes are those of the heap run.
TEST(BrotliSegments, JobsTakeTheirMemoryFromTheirSource) {
  const Bytes data = mixed_input(BROTLI_SEGMENT + 4096);
  test::RecordingSource source;
  {
    const auto stream = brotli_compress_segmented(data, 2, &source);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    EXPECT_EQ(stream->get_allocator().source(), &source);
    EXPECT_TRUE(source.holds(stream->data()));
    EXPECT_GT(source.taken(), 2U);  // the encoders' tables, not only the stream
    EXPECT_TRUE(*stream == *brotli_compress_segmented(data, 2));
  }
  EXPECT_EQ(source.outstanding(), 0U);
  EXPECT_EQ(source.wrong_returns(), 0U);
}

// A segment's bytes depend on its input and offset only, not on how it is fed.
TEST(BrotliSegments, SegmentBytesDoNotDependOnPieces) {
  const Bytes data = text_like(3 * (std::size_t{1} << 20) + 5);
  const auto encode = [&](std::size_t piece) {
    auto encoder = BrotliEncoder::create_segment(BROTLI_SEGMENT, data.size());
    Bytes out;
    const BrotliSink keep = [&](ByteView bytes) {
      append_bytes(out, bytes);
      return std::string();
    };
    for (std::size_t at = 0; at < data.size(); at += piece) {
      EXPECT_TRUE(
          encoder->write(ByteView(data).subspan(at, std::min(piece, data.size() - at)), keep));
    }
    EXPECT_TRUE(encoder->end_segment(keep));
    return out;
  };
  const Bytes whole = encode(data.size());
  EXPECT_TRUE(encode(4096) == whole);
  EXPECT_TRUE(encode(1000003) == whole);
}

TEST(BrotliSegments, StopsWhenACallbackSaysSo) {
  const std::size_t piece = std::size_t{1} << 20;
  const Bytes data = text_like(3 * piece);
  std::uint64_t index = 0;
  std::uint64_t taken = 0;
  const NextSegment next = [&](std::optional<SegmentJob>& job) {
    if (index == 3) return true;
    const ByteView input = ByteView(data).subspan(index * piece, piece);
    job = SegmentJob{index,
                     input.size(),
                     [input, i = index](const SegmentFeed& feed) {
                       return i != 2 && feed(input);  // the third segment's input fails
                     },
                     {},
                     nullptr};
    ++index;
    return true;
  };
  const auto done =
      compress_segments(2, next, [&](std::uint64_t, SegmentOutput) { return ++taken < 5; });
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(taken, 2U);
}

Bytes random_block(std::size_t size) { return *random_bytes(size); }

TEST(BrotliSegments, OnlyEvenlySpreadBlocksLookIncompressible) {
  const std::size_t mib = BROTLI_BLOCK;
  Bytes zeros_first = random_block(mib);
  std::fill(zeros_first.begin(), zeros_first.begin() + mib / 16, 0);
  Bytes zeros_last = random_block(mib);
  std::fill(zeros_last.end() - mib / 16, zeros_last.end(), 0);
  Bytes text_inside = random_block(mib);
  const Bytes text = text_like(mib / 16);
  std::copy(text.begin(), text.end(), text_inside.begin() + 5 * (mib / 16));
  // Between two windows of the sample: stored with the rest, which only costs size.
  Bytes zeros_between = random_block(mib);
  std::fill_n(zeros_between.begin() + mib / 16 + 8192, 2048, 0);
  const struct {
    const char* name;
    Bytes block;
    bool incompressible;
  } cases[] = {
      {"random", random_block(mib), true},
      {"random, short block", random_block(65536), true},
      {"random, too short to judge", random_block(4096), false},
      {"text", text_like(mib), false},
      {"a run of zeros, then random", zeros_first, false},
      {"random, then a run of zeros", zeros_last, false},
      {"a sixteenth of text inside random", text_inside, false},
      {"a few zeros between the sampled windows", zeros_between, true},
      {"all zeros", Bytes(mib, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_incompressible(c.block), c.incompressible);
  }
}

// Stored blocks next to compressed runs: at the stream's start (the stored block writes the
// header), in the middle of a segment, across a seam, and a short random tail.
TEST(BrotliSegments, StoredBlocksAreReadByEveryDecoder) {
  const std::size_t mib = BROTLI_BLOCK;
  const struct Layout {
    const char* name;
    std::vector<std::pair<bool, std::size_t>> parts;  // (random, size)
  } layouts[] = {
      {"random first, short random tail", {{true, 3 * mib + 5}}},
      {"text, random, text", {{false, mib + mib / 2}, {true, 2 * mib}, {false, mib}}},
      {"a stored segment and the next", {{true, BROTLI_SEGMENT + 3}}},
      {"random across a seam", {{false, BROTLI_SEGMENT - mib}, {true, 2 * mib}, {false, mib}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    Bytes data;
    std::size_t random_total = 0;
    for (const auto& [random, size] : layout.parts) {
      append_bytes(data, random ? random_block(size) : text_like(size));
      if (random) random_total += size;
    }
    const auto stream = brotli_compress_segmented(data, 2);
    ASSERT_TRUE(stream) << stream.error();
    const StreamFile file(*stream);
    EXPECT_TRUE(run_decoder(brotli_tool(file.path())) == data);
    EXPECT_TRUE(run_decoder(python_module(file.path())) == data);
    EXPECT_TRUE(brotli_decompress(*stream, data.size()) == data);
    // Random blocks cost a few bytes each; text still shrinks.
    EXPECT_LT(stream->size(), random_total + (data.size() - random_total) / 4 + 1024);
    // The first whole block of the random part went in as it is, as one stored block (an
    // encoder's own uncompressed meta-blocks are far shorter).
    const std::size_t random_at = layout.parts[0].first ? 0 : layout.parts[0].second;
    const ByteView probe = ByteView(data).subspan((random_at + mib - 1) / mib * mib, mib);
    EXPECT_NE(std::search(stream->begin(), stream->end(), probe.begin(), probe.end()),
              stream->end());
  }
}

// The blocks are counted from the segment's start, so the pieces the input comes in do not
// change a byte.
TEST(BrotliSegments, StreamDoesNotDependOnPieces) {
  Bytes data = text_like(BROTLI_BLOCK + 1000);
  append_bytes(data, random_block(2 * BROTLI_BLOCK + 7));
  append_bytes(data, text_like(BROTLI_BLOCK / 2));
  const auto encode = [&](std::size_t piece) {
    bool given = false;
    const NextSegment next = [&](std::optional<SegmentJob>& job) {
      if (given) return true;
      given = true;
      job =
          SegmentJob{0,
                     data.size(),
                     [&, piece](const SegmentFeed& feed) {
                       for (std::size_t at = 0; at < data.size(); at += piece) {
                         if (!feed(ByteView(data).subspan(at, std::min(piece, data.size() - at)))) {
                           return false;
                         }
                       }
                       return true;
                     },
                     {}};
      return true;
    };
    Bytes out;
    const auto done = compress_segments(1, next, [&](std::uint64_t, SegmentOutput output) {
      append_bytes(out, output.bytes);
      return true;
    });
    EXPECT_TRUE(done && *done);
    return out;
  };
  Bytes whole = encode(data.size());
  EXPECT_TRUE(encode(4096) == whole);
  EXPECT_TRUE(encode(1000003) == whole);
  append_bytes(whole, brotli_stream_end(1));
  EXPECT_TRUE(brotli_decompress(whole, data.size()) == data);
}

}  // namespace
}  // namespace hushpost::crypto
