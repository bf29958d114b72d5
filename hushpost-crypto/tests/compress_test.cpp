// Bounded Brotli: round trips, the bound, broken streams, streams from the brotli tool.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include "hushpost/compress.hpp"
#include "hushpost/random.hpp"
#include "recording_source.hpp"
#include "text_like.hpp"
#include "vectors.hpp"

namespace hushpost::crypto {
namespace {

// The tests compare these two texts with the whole error message, so rewording either one in the
// library fails them.
constexpr std::string_view INVALID = "brotli decompress: Invalid Data";
constexpr std::string_view TOO_BIG = "decompressed size exceeds declared file_size";

// An independent decoder run over the whole stream with libbrotli's one-shot call.
Bytes reference_decode(ByteView stream, std::size_t size) {
  Bytes out(size);
  // This goes in as the room available in out and comes back as the number of bytes written, which
  // the resize below then applies.
  std::size_t decoded = size;
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(decoded);
  return out;
}

TEST(Brotli, RoundTripsFromEmptyToSeveralWindows) {
  // A Brotli window of 22 bits reaches back 2^22 - 16 = 4194288 bytes. The last two sizes pass
  // that reach, the first by a single byte and the second by more than two further windows.
  const std::size_t window = (std::size_t{1} << 22) - 16;
  const std::size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 65537, window + 1, 3 * window + 12345};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes data = text_like(size);
    const Result<Bytes> stream = brotli_compress(data);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    // Halving can't be asked of the smallest inputs: for size 0 the limit would be 0, yet an empty
    // input still has a stream of some bytes.
    if (size > 4096) {
      EXPECT_LT(stream->size(), size / 2);
    }
    EXPECT_TRUE(reference_decode(*stream, size) == data);
    const Result<Bytes> back = brotli_decompress(*stream, size);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == data);
  }
}

TEST(Brotli, RoundTripsIncompressibleData) {
  // Five MiB is 5242880 bytes, more than one window of noise. Such data can't shrink, so the check
  // below lets the stream grow, but by less than 1 percent, here 52428 bytes.
  const Bytes data = *random_bytes(std::size_t{5} << 20);
  const Result<Bytes> stream = brotli_compress(data);
  ASSERT_TRUE(stream.has_value());
  EXPECT_LT(stream->size(), data.size() + data.size() / 100);
  EXPECT_TRUE(brotli_decompress(*stream, data.size()) == data);
}

TEST(Brotli, BoundIsACeiling) {
  const Bytes data = text_like(50000);
  const Bytes stream = *brotli_compress(data);
  EXPECT_TRUE(brotli_decompress(stream, data.size()).has_value());         // exactly at
  EXPECT_EQ(brotli_decompress(stream, data.size() - 1).error(), TOO_BIG);  // one under
  EXPECT_EQ(brotli_decompress(stream, 0).error(), TOO_BIG);                // zero
  EXPECT_EQ(brotli_decompress(stream, 4096).error(), TOO_BIG);             // one step
  EXPECT_EQ(brotli_decompress(stream, data.size() + 1), data);             // shorter output
  // The largest possible bound still yields just the 50000 real bytes, so the bound can't serve as
  // the size of an allocation made up front.
  EXPECT_EQ(brotli_decompress(stream, UINT64_MAX), data);

  // A bound of 0 is a real limit, not a sign for "no limit": the stream of an empty input passes
  // it, while a single decoded byte already breaks it.
  const Bytes empty_stream = *brotli_compress({});
  const Result<Bytes> nothing = brotli_decompress(empty_stream, 0);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(brotli_decompress(*brotli_compress(Bytes{7}), 0).error(), TOO_BIG);
}

// A small stream that expands enormously stops at the bound instead of at its own end.
TEST(Brotli, HighlyExpandingStreamStopsAtTheBound) {
  const Bytes zeros(std::size_t{64} << 20, 0);
  const Bytes stream = *brotli_compress(zeros);
  // This secures the premise of the test: 67108864 zeros in under 100000 bytes is an expansion of
  // more than 670 times.
  ASSERT_LT(stream.size(), 100000U);
  EXPECT_EQ(brotli_decompress(stream, std::size_t{1} << 20).error(), TOO_BIG);
  EXPECT_EQ(brotli_decompress(stream, zeros.size() - 1).error(), TOO_BIG);
}

TEST(Brotli, RefusesEmptyCutAndCorruptStreams) {
  // No bytes at all is not the stream of an empty input, so it is refused even though nothing
  // would be decoded.
  EXPECT_EQ(brotli_decompress({}, 100).error(), INVALID);

  const Bytes data = text_like(3000);
  const Bytes stream = *brotli_compress(data);
  // The loop ends before the full length, since only proper prefixes must fail. The bound is the
  // true size, so a cut has to be reported as invalid data and not as too big.
  for (std::size_t len = 0; len < stream.size(); ++len) {
    const Result<Bytes> cut = brotli_decompress(ByteView(stream).first(len), data.size());
    ASSERT_FALSE(cut.has_value()) << "length " << len;
    ASSERT_EQ(cut.error(), INVALID) << "length " << len;
  }
  // Here just the final byte is missing, when nearly all of the output may already be decoded.
  // That output must not be returned as a success.
  const Bytes big = text_like(200000);
  const Bytes big_stream = *brotli_compress(big);
  EXPECT_EQ(
      brotli_decompress(ByteView(big_stream).first(big_stream.size() - 1), big.size()).error(),
      INVALID);
  EXPECT_EQ(brotli_decompress(as_bytes("this is not a brotli stream at all"), 1000).error(),
            INVALID);
  const Bytes garbage(64, 0xff);
  EXPECT_EQ(brotli_decompress(garbage, 1000).error(), INVALID);
}

TEST(Brotli, IgnoresBytesAfterTheStream) {
  const Bytes data = text_like(10000);
  Bytes stream = *brotli_compress(data);
  for (std::string_view tail :
       {std::string_view("x"), std::string_view("\xff\xff\xff\xff garbage")}) {
    SCOPED_TRACE(tail);
    Bytes longer = stream;
    longer.insert(longer.end(), tail.begin(), tail.end());
    EXPECT_EQ(brotli_decompress(longer, data.size()), data);
  }
  // The second copy is a valid stream in its own right, but decoding stops at the end of the
  // first: the result is 10000 bytes, not 20000.
  Bytes doubled = stream;
  doubled.insert(doubled.end(), stream.begin(), stream.end());
  EXPECT_EQ(brotli_decompress(doubled, data.size()), data);
}

TEST(Brotli, DecodesStreamsFromTheBrotliTool) {
  const Bytes input = test::read_vector_file("brotli/input.txt");
  const std::string_view streams[] = {"brotli/input.q0_w10.br", "brotli/input.q6_w16.br",
                                      "brotli/input.q11_w24.br"};
  for (std::string_view name : streams) {
    SCOPED_TRACE(name);
    const Bytes stream = test::read_vector_file(name);
    EXPECT_EQ(brotli_decompress(stream, input.size()), input);
    // The exact size passes and one byte less fails, so the bound is also held for streams that
    // this library's encoder did not make.
    EXPECT_EQ(brotli_decompress(stream, input.size() - 1).error(), TOO_BIG);
  }
  for (std::string_view name : {"brotli/empty.q4_w22.br", "brotli/empty.q11_w24.br"}) {
    SCOPED_TRACE(name);
    const Result<Bytes> empty = brotli_decompress(test::read_vector_file(name), 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

// Compresses `data` fed in pieces of `piece` bytes (the last one shorter).
Bytes compress_in_pieces(ByteView data, std::size_t piece) {
  // Input goes in through write, in order, and finish comes last, because the encoder may hold
  // data back until then. The piece must not be 0, or the loop would never end.
  auto encoder = BrotliEncoder::create();
  EXPECT_TRUE(encoder.has_value());
  Bytes out;
  const BrotliSink keep = [&](ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return std::string();
  };
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(encoder->write(data.subspan(at, std::min(piece, data.size() - at)), keep));
  }
  EXPECT_TRUE(encoder->finish(keep));
  return out;
}

TEST(BrotliStream, PiecesOfTheMinimumSizeGiveTheOneShotStream) {
  // Text with stretches of noise, over several windows, so the stream has many meta-blocks.
  Bytes data = text_like(9 * BrotliEncoder::MIN_PIECE + 777);
  // Noise goes in at 0, 1500000, 3000000 and so on. The condition keeps all 5000 bytes of a
  // stretch inside data, so the copy can't run past its end.
  for (std::size_t at = 0; at + 5000 < data.size(); at += 1500000) {
    const Bytes noise = *random_bytes(5000);
    std::copy(noise.begin(), noise.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  const Bytes whole = *brotli_compress(data);
  // Equal bytes are expected from MIN_PIECE upwards; smaller pieces are not covered here. With 9 *
  // MIN_PIECE + 777 bytes, the first entry gives nine full pieces and a tail of 777, which shows
  // that the last piece may be shorter.
  const std::size_t pieces[] = {BrotliEncoder::MIN_PIECE, BrotliEncoder::MIN_PIECE + 1,
                                4 * BrotliEncoder::MIN_PIECE, data.size()};
  for (std::size_t piece : pieces) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(compress_in_pieces(data, piece) == whole);
  }
  // A short input given whole is the one-shot stream too.
  const Bytes small = text_like(1000);
  EXPECT_TRUE(compress_in_pieces(small, small.size()) == *brotli_compress(small));
}

TEST(BrotliStream, DecodesAStreamCutAnywhere) {
  const Bytes data = text_like(300000);
  const Bytes stream = *brotli_compress(data);
  // One byte at a time splits the stream at every possible place, so the decoder has to carry its
  // state from one write to the next. Each piece size gets a new decoder, as that state belongs to
  // one stream.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(piece);
    auto decoder = BrotliDecoder::create(data.size());
    ASSERT_TRUE(decoder.has_value());
    Bytes out;
    const BrotliSink keep = [&](ByteView bytes) {
      out.insert(out.end(), bytes.begin(), bytes.end());
      return std::string();
    };
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(
          decoder->write(ByteView(stream).subspan(at, std::min(piece, stream.size() - at)), keep));
    }
    EXPECT_TRUE(decoder->finish());
    EXPECT_TRUE(out == data);
  }
}

TEST(BrotliStream, BoundCutAndSinkErrorsStopTheStream) {
  const Bytes data = text_like(300000);
  const Bytes stream = *brotli_compress(data);
  const ByteView first_half = ByteView(stream).first(stream.size() / 2);
  // Both halves use the same rounded-down middle, so they meet without a gap or overlap, and the
  // second takes the extra byte of an odd length.
  const ByteView second_half = ByteView(stream).subspan(stream.size() / 2);

  // The bound holds across pieces, and no byte past it reaches the sink.
  auto decoder = BrotliDecoder::create(data.size() - 1);
  std::uint64_t received = 0;
  const BrotliSink count = [&](ByteView bytes) {
    received += bytes.size();
    return std::string();
  };
  // The first half has to be accepted, as its output is still within 299999 bytes. The error may
  // come only with the second half, where the last decoded byte would pass the bound.
  ASSERT_TRUE(decoder->write(first_half, count));
  EXPECT_EQ(decoder->write(second_half, count).error(), TOO_BIG);
  EXPECT_LE(received, data.size() - 1);

  // A stream that stops early is found at finish.
  decoder = BrotliDecoder::create(data.size());
  ASSERT_TRUE(decoder->write(first_half, count));
  // Write can't tell a cut stream from one whose next piece is still to come, so the caller learns
  // of the cut only by calling finish.
  EXPECT_EQ(decoder->finish().error(), INVALID);

  // A sink's error ends the stream with that error, on either side.
  const BrotliSink refuse = [](ByteView) { return std::string("disk full"); };
  decoder = BrotliDecoder::create(data.size());
  EXPECT_EQ(decoder->write(stream, refuse).error(), "disk full");
  auto encoder = BrotliEncoder::create();
  // The write succeeds although the sink refuses everything, so these 300000 bytes must not reach
  // the sink before finish. An encoder that passed output on sooner would fail at this line.
  ASSERT_TRUE(encoder->write(data, refuse));  // the encoder keeps this much to itself
  EXPECT_EQ(encoder->finish(refuse).error(), "disk full");
}

// An encoder and a decoder given a source take their blocks from it (the ring buffers
// of a window-22 stream are megabytes), give every one back with its size, and make and
// read the same stream as with the heap.
TEST(BrotliStream, EncoderAndDecoderTakeTheirMemoryFromTheSource) {
  const Bytes data = text_like(3 * BrotliEncoder::MIN_PIECE + 5);
  test::RecordingSource source;
  Bytes stream;
  {
    // The inner block ends the encoder's life before the decoder is made, so its blocks are back
    // by then and the final counts cover both objects.
    auto encoder = BrotliEncoder::create(&source);
    ASSERT_TRUE(encoder.has_value());
    const BrotliSink keep = [&](ByteView bytes) {
      append_bytes(stream, bytes);
      return std::string();
    };
    ASSERT_TRUE(encoder->write(data, keep));
    ASSERT_TRUE(encoder->finish(keep));
    // While the encoder lives it still holds blocks, even after finish; they go back when it is
    // destroyed.
    EXPECT_GT(source.outstanding(), 0U);
  }
  EXPECT_TRUE(stream == *brotli_compress(data));
  const std::size_t encoder_blocks = source.taken();
  EXPECT_GT(encoder_blocks, 0U);
  {
    auto decoder = BrotliDecoder::create(data.size(), &source);
    ASSERT_TRUE(decoder.has_value());
    Bytes out;
    ASSERT_TRUE(decoder->write(stream, [&](ByteView bytes) {
      append_bytes(out, bytes);
      return std::string();
    }));
    ASSERT_TRUE(decoder->finish());
    EXPECT_TRUE(out == data);
  }
  // The count of blocks taken doesn't fall when blocks are returned, so a rise above the encoder's
  // share shows that the decoder used the source too.
  EXPECT_GT(source.taken(), encoder_blocks);
  // This holds only after both inner blocks have closed, because the two objects give back their
  // last memory on destruction.
  EXPECT_EQ(source.outstanding(), 0U);
  EXPECT_EQ(source.wrong_returns(), 0U);
}

}  // namespace
}  // namespace hushpost::crypto
