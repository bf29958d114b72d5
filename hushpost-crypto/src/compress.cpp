// Brotli compression of whole buffers and decompression bounded by a declared size.
#include "hushpost/compress.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace hushpost::crypto {

namespace {

constexpr int QUALITY = 4;
constexpr int LGWIN = 22;
// Output moves through a working buffer of this size in both directions.
constexpr std::size_t STEP = 65536;

using Encoder = std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)>;
using Decoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// libbrotli's allocation hooks, for an encoder or decoder given a MemorySource (the
// opaque value, which libbrotli only hands back). The source is told each block's size
// when it gets it back, so a header in front of the block records it.
constexpr std::size_t HEADER = 64;  // keeps the block as aligned as the source's memory

void* brotli_alloc(void* opaque, std::size_t size) {
  if (size > SIZE_MAX - HEADER) return nullptr;
  const std::size_t total = size + HEADER;
  void* base = static_cast<MemorySource*>(opaque)->allocate(total);
  if (base == nullptr) return nullptr;
  *static_cast<std::size_t*>(base) = total;
  return static_cast<std::uint8_t*>(base) + HEADER;
}

void brotli_free(void* opaque, void* block) {
  if (block == nullptr) return;
  void* base = static_cast<std::uint8_t*>(block) - HEADER;
  static_cast<MemorySource*>(opaque)->deallocate(base, *static_cast<std::size_t*>(base));
}

brotli_alloc_func alloc_hook(MemorySource* memory) { return memory ? brotli_alloc : nullptr; }
brotli_free_func free_hook(MemorySource* memory) { return memory ? brotli_free : nullptr; }

// libbrotli's encoder reports failure without a reason; this is the reason we give.
constexpr std::string_view ENCODER_FAILED = "encoder failed";

// Drives the encoder with `op` until it has taken all input and, for flush and finish,
// has handed out everything that op produces.
bool run_encoder(BrotliEncoderState* enc, BrotliEncoderOperation op, ByteView input,
                 std::span<std::uint8_t> buffer, const BrotliSink& sink, std::string& sink_error) {
  std::size_t avail_in = input.size();
  const std::uint8_t* next_in = input.data();
  while (true) {
    std::size_t avail_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    if (BrotliEncoderCompressStream(enc, op, &avail_in, &next_in, &avail_out, &next_out, nullptr) ==
        BROTLI_FALSE) {
      return false;
    }
    const auto produced = static_cast<std::size_t>(next_out - buffer.data());
    if (produced > 0) {
      sink_error = sink(ByteView(buffer.data(), produced));
      if (!sink_error.empty()) return false;
    }
    const bool drained = avail_in == 0 && BrotliEncoderHasMoreOutput(enc) == BROTLI_FALSE;
    if (op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(enc) == BROTLI_TRUE : drained) {
      return true;
    }
  }
}

// The decoder's reason for a failed step. Corrupt, cut and empty streams all read as
// "Invalid Data"; only a failed allocation inside the decoder is told apart.
std::string decoder_reason(BrotliDecoderErrorCode code) {
  if (code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
      code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES) {
    return "Out of memory";
  }
  return "Invalid Data";
}

}  // namespace

struct BrotliEncoder::State {
  Encoder enc{nullptr, &BrotliEncoderDestroyInstance};
  std::array<std::uint8_t, STEP> buffer;
};

BrotliEncoder::BrotliEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
BrotliEncoder::BrotliEncoder(BrotliEncoder&&) noexcept = default;
BrotliEncoder& BrotliEncoder::operator=(BrotliEncoder&&) noexcept = default;
BrotliEncoder::~BrotliEncoder() = default;

namespace {

// An encoder with the stream's settings; nullptr when it cannot be made.
Encoder make_encoder(MemorySource* memory) {
  Encoder enc(BrotliEncoderCreateInstance(alloc_hook(memory), free_hook(memory), memory),
              &BrotliEncoderDestroyInstance);
  if (enc == nullptr ||
      BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, QUALITY) == BROTLI_FALSE ||
      BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, LGWIN) == BROTLI_FALSE ||
      BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC) ==
          BROTLI_FALSE) {
    return {nullptr, &BrotliEncoderDestroyInstance};
  }
  return enc;
}

// Offsets from the window's size on all read the same to the encoder (nothing before
// the segment can be referred to), and the parameter refuses anything above 2^30.
constexpr std::uint64_t MAX_STREAM_OFFSET = std::uint64_t{1} << 30;
// Below this size hint the encoder's hasher may look words up in the static dictionary,
// whose distances depend on the stream offset in a way the offset parameter alone does
// not settle; at or above it, it never does.
constexpr std::uint64_t MIN_SEGMENT_HINT = std::uint64_t{1} << 20;

}  // namespace

Result<BrotliEncoder> BrotliEncoder::create(MemorySource* memory) {
  auto state = std::make_unique<State>();
  state->enc = make_encoder(memory);
  if (!state->enc) return tl::unexpected("brotli compress: " + std::string(ENCODER_FAILED));
  return BrotliEncoder(std::move(state));
}

Result<BrotliEncoder> BrotliEncoder::create_segment(std::uint64_t offset,
                                                    std::uint64_t segment_size,
                                                    MemorySource* memory) {
  auto state = std::make_unique<State>();
  state->enc = make_encoder(memory);
  // With a size hint set, the encoder no longer sizes its tables from the first piece:
  // a segment's bytes depend only on its input and its offset, however it is fed.
  const auto hint = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(segment_size, MIN_SEGMENT_HINT, MAX_STREAM_OFFSET));
  if (!state->enc ||
      BrotliEncoderSetParameter(state->enc.get(), BROTLI_PARAM_SIZE_HINT, hint) == BROTLI_FALSE ||
      BrotliEncoderSetParameter(state->enc.get(), BROTLI_PARAM_STREAM_OFFSET,
                                static_cast<std::uint32_t>(std::min(offset, MAX_STREAM_OFFSET))) ==
          BROTLI_FALSE) {
    return tl::unexpected("brotli compress: " + std::string(ENCODER_FAILED));
  }
  return BrotliEncoder(std::move(state));
}

Result<void> BrotliEncoder::write(ByteView piece, const BrotliSink& sink) {
  std::string sink_error;
  if (!run_encoder(state_->enc.get(), BROTLI_OPERATION_PROCESS, piece, state_->buffer, sink,
                   sink_error)) {
    if (!sink_error.empty()) return tl::unexpected(sink_error);
    return tl::unexpected("brotli compress: " + std::string(ENCODER_FAILED));
  }
  return {};
}

Result<void> BrotliEncoder::finish(const BrotliSink& sink) {
  std::string sink_error;
  const auto failed = [&](std::string_view stage) -> tl::unexpected<std::string> {
    if (!sink_error.empty()) return tl::unexpected(sink_error);
    return tl::unexpected(std::string(stage) + ": " + std::string(ENCODER_FAILED));
  };
  if (!run_encoder(state_->enc.get(), BROTLI_OPERATION_FLUSH, {}, state_->buffer, sink,
                   sink_error)) {
    return failed("brotli flush");
  }
  // Without its last meta-block the stream cannot be decoded, so a failed finish is an
  // error too, rather than an upload that can never be downloaded.
  if (!run_encoder(state_->enc.get(), BROTLI_OPERATION_FINISH, {}, state_->buffer, sink,
                   sink_error)) {
    return failed("brotli finish");
  }
  return {};
}

Result<void> BrotliEncoder::end_segment(const BrotliSink& sink) {
  std::string sink_error;
  if (!run_encoder(state_->enc.get(), BROTLI_OPERATION_FLUSH, {}, state_->buffer, sink,
                   sink_error)) {
    if (!sink_error.empty()) return tl::unexpected(sink_error);
    return tl::unexpected("brotli flush: " + std::string(ENCODER_FAILED));
  }
  return {};
}

struct BrotliDecoder::State {
  Decoder dec{nullptr, &BrotliDecoderDestroyInstance};
  std::uint64_t bound = 0;
  std::uint64_t produced = 0;
  bool finished = false;
  std::array<std::uint8_t, STEP> buffer;
};

BrotliDecoder::BrotliDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
BrotliDecoder::BrotliDecoder(BrotliDecoder&&) noexcept = default;
BrotliDecoder& BrotliDecoder::operator=(BrotliDecoder&&) noexcept = default;
BrotliDecoder::~BrotliDecoder() = default;

Result<BrotliDecoder> BrotliDecoder::create(std::uint64_t bound, MemorySource* memory) {
  auto state = std::make_unique<State>();
  state->dec.reset(BrotliDecoderCreateInstance(alloc_hook(memory), free_hook(memory), memory));
  if (!state->dec) return tl::unexpected(std::string("brotli decompress: Out of memory"));
  state->bound = bound;
  return BrotliDecoder(std::move(state));
}

Result<void> BrotliDecoder::write(ByteView piece, const BrotliSink& sink) {
  State& s = *state_;
  std::size_t avail_in = piece.size();
  const std::uint8_t* next_in = piece.data();
  while (!s.finished) {
    std::size_t avail_out = s.buffer.size();
    std::uint8_t* next_out = s.buffer.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        s.dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = s.buffer.size() - avail_out;
    if (produced > 0) {
      // Checked before the bytes go anywhere: nothing past the bound is ever kept.
      if (produced > s.bound - s.produced) {
        return tl::unexpected(std::string("decompressed size exceeds declared file_size"));
      }
      s.produced += produced;
      if (std::string error = sink(ByteView(s.buffer.data(), produced)); !error.empty()) {
        return tl::unexpected(std::move(error));
      }
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        s.finished = true;  // bytes after the end of the stream are not looked at
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return {};
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return tl::unexpected("brotli decompress: " +
                              decoder_reason(BrotliDecoderGetErrorCode(s.dec.get())));
    }
  }
  return {};
}

Result<void> BrotliDecoder::finish() const {
  // Input ended before the stream did: cut short, or empty.
  if (!state_->finished) return tl::unexpected(std::string("brotli decompress: Invalid Data"));
  return {};
}

Result<Bytes> brotli_compress(ByteView data) {
  auto encoder = BrotliEncoder::create();
  if (!encoder) return tl::unexpected(encoder.error());
  Bytes out;
  out.reserve(data.size() / 2 + 1024);
  const BrotliSink keep = [&](ByteView piece) {
    append_bytes(out, piece);
    return std::string();
  };
  if (auto written = encoder->write(data, keep); !written) return tl::unexpected(written.error());
  if (auto finished = encoder->finish(keep); !finished) return tl::unexpected(finished.error());
  return out;
}

Result<Bytes> brotli_decompress(ByteView stream, std::uint64_t bound) {
  auto decoder = BrotliDecoder::create(bound);
  if (!decoder) return tl::unexpected(decoder.error());

  Bytes out;
  // Address space for the whole bound costs no memory until it is written (large blocks
  // of the heap are mapped lazily, and this buffer is never zeroed), and it spares the output a
  // copy, and a moment holding both copies, at every growth. Where that much address space cannot
  // be had (a hostile bound), start at twice the input and grow.
  try {
    out.reserve(static_cast<std::size_t>(bound));
  } catch (const std::exception&) {
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(bound, std::uint64_t{2} * stream.size())));
  }
  // Growth stops at the bound: a hostile stream cannot make the buffer larger than the
  // size the drop declares.
  const BrotliSink keep = [&](ByteView piece) {
    append_bytes(out, piece, bound);
    return std::string();
  };
  if (auto written = decoder->write(stream, keep); !written) return tl::unexpected(written.error());
  if (auto finished = decoder->finish(); !finished) return tl::unexpected(finished.error());
  return out;
}

}  // namespace hushpost::crypto
