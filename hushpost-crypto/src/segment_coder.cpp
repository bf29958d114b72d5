// Blocks of a segment stored as they are or compressed, and the uncompressed meta-block
// of the Brotli format (RFC 7932, section 9.2).
#include "segment_coder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "hushpost/brotli_segments.hpp"

namespace hushpost::crypto {
namespace {

// Bits packed from the least significant end of each byte, as the format reads them.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
      if (used_ == 0) bytes_.push_back(0);
      bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (((value >> i) & 1U) << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  // Zero bits up to the next byte boundary, as the format requires before stored bytes.
  [[nodiscard]] ByteView aligned() const noexcept { return {bytes_.data(), bytes_.size()}; }

 private:
  Bytes bytes_;
  unsigned used_ = 0;
};

// The stream header of a 2^22-byte window: WBITS 22 is a 1 and then 22 - 17 in 3 bits.
void put_stream_header(BitWriter& bits) {
  bits.put(1, 1);
  bits.put(22 - 17, 3);
}

// A meta-block header that is not the last and announces `length` (1 to 2^24) stored
// bytes: ISLAST, MNIBBLES - 4, MLEN - 1 in that many nibbles (the top one not zero
// beyond four), ISUNCOMPRESSED.
void put_stored_header(BitWriter& bits, std::uint32_t length) {
  const std::uint32_t mlen = length - 1;
  unsigned nibbles = 4;
  while (nibbles < 6 && (mlen >> (4 * nibbles)) != 0) ++nibbles;
  bits.put(0, 1);
  bits.put(nibbles - 4, 2);
  bits.put(mlen, 4 * nibbles);
  bits.put(1, 1);
}

// Byte counts of a sample, in four tables so that runs of one byte value do not wait on
// each other's counts.
class ByteCounts {
 public:
  void add(ByteView bytes) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
      ++counts_[0][bytes[i]];
      ++counts_[1][bytes[i + 1]];
      ++counts_[2][bytes[i + 2]];
      ++counts_[3][bytes[i + 3]];
    }
    for (; i < bytes.size(); ++i) ++counts_[0][bytes[i]];
    total_ += bytes.size();
  }
  // The order-0 entropy of what was added, in bits per byte.
  [[nodiscard]] double bits() const noexcept {
    const double n = static_cast<double>(total_);
    double bits = 0;
    for (unsigned value = 0; value < 256; ++value) {
      const std::uint32_t c =
          counts_[0][value] + counts_[1][value] + counts_[2][value] + counts_[3][value];
      if (c != 0) bits -= (c / n) * std::log2(c / n);
    }
    return bits;
  }

 private:
  std::array<std::array<std::uint32_t, 256>, 4> counts_{};
  std::size_t total_ = 0;
};

}  // namespace

bool looks_incompressible(ByteView block) noexcept {
  // A sample of windows spread evenly over the block, one at the start of each sixteenth:
  // a sixteenth of a MiB is enough for random bytes to look even (below it even random
  // data's frequencies look uneven), and text, code, tables or a run of zeros that fills
  // a sixteenth of the block shows in its window. A block judged from its sample codes
  // to the same bytes either way; only the stream's size can differ from a judgement of
  // every byte (a compressible stretch between the windows is stored).
  constexpr std::size_t WINDOWS = 16;
  constexpr std::size_t WINDOW = 4096;
  if (block.size() < WINDOWS * WINDOW) return false;
  ByteCounts sample;
  const std::size_t stride = block.size() / WINDOWS;
  for (std::size_t i = 0; i < WINDOWS; ++i) sample.add(block.subspan(i * stride, WINDOW));
  return sample.bits() > 8.0 - 8.0 / 800;
}

SegmentCoder::SegmentCoder(std::uint64_t offset, std::uint64_t size, BrotliSink sink,
                           MemorySource* memory)
    : offset_(offset),
      size_(size),
      sink_(std::move(sink)),
      memory_(memory),
      pending_(bytes_from(memory)) {}

std::uint64_t SegmentCoder::block_length() const noexcept {
  return std::min<std::uint64_t>(BROTLI_BLOCK, size_ - coded_);
}

Result<void> SegmentCoder::write(ByteView piece) {
  while (!piece.empty()) {
    const auto wanted = static_cast<std::size_t>(block_length() - pending_.size());
    if (wanted == 0) {
      return tl::unexpected(std::string("brotli compress: more input than the segment holds"));
    }
    if (pending_.empty() && piece.size() >= wanted) {
      if (auto coded = code_block(piece.first(wanted)); !coded) return coded;
      piece = piece.subspan(wanted);
      continue;
    }
    const std::size_t take = std::min(wanted, piece.size());
    append_bytes(pending_, piece.first(take));
    piece = piece.subspan(take);
    if (pending_.size() == block_length()) {
      auto coded = code_block(pending_);
      pending_.clear();
      if (!coded) return coded;
    }
  }
  return {};
}

Result<void> SegmentCoder::end() {
  if (!pending_.empty()) {
    auto coded = code_block(pending_);
    pending_.clear();
    if (!coded) return coded;
  }
  // An empty segment still gets what one encoder writes for it (the header at offset 0).
  if (coded_ == 0 && !run_) {
    auto encoder = BrotliEncoder::create_segment(offset_, size_, memory_);
    if (!encoder) return tl::unexpected(encoder.error());
    run_.emplace(std::move(*encoder));
  }
  return end_run();
}

Result<void> SegmentCoder::code_block(ByteView block) {
  if (looks_incompressible(block)) {
    if (auto ended = end_run(); !ended) return ended;
    if (auto stored = store(block); !stored) return stored;
  } else {
    if (!run_) {
      // The run's encoder starts at its own offset, so it writes the header only at the
      // stream's start and never refers back past its first byte.
      auto encoder = BrotliEncoder::create_segment(offset_ + coded_, size_ - coded_, memory_);
      if (!encoder) return tl::unexpected(encoder.error());
      run_.emplace(std::move(*encoder));
    }
    if (auto written = run_->write(block, sink_); !written) return written;
  }
  coded_ += block.size();
  return {};
}

Result<void> SegmentCoder::store(ByteView block) {
  BitWriter bits;
  if (offset_ + coded_ == 0) put_stream_header(bits);
  put_stored_header(bits, static_cast<std::uint32_t>(block.size()));
  if (auto header = emit(bits.aligned()); !header) return header;
  return emit(block);
}

Result<void> SegmentCoder::end_run() {
  if (!run_) return {};
  auto ended = run_->end_segment(sink_);
  run_.reset();
  return ended;
}

Result<void> SegmentCoder::emit(ByteView bytes) const {
  if (std::string error = sink_(bytes); !error.empty()) return tl::unexpected(std::move(error));
  return {};
}

}  // namespace hushpost::crypto
