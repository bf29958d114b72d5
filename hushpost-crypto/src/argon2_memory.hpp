// Private: Argon2's memory (1 KiB blocks in p lanes of 4 segments), how a block picks
// the block it mixes in, and the vector fills of one segment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hushpost::crypto::detail {

inline constexpr std::uint32_t ARGON2_SLICES = 4;
// Argon2id, as H0 and the address blocks name it.
inline constexpr std::uint32_t ARGON2_TYPE_ID = 2;

struct alignas(64) Argon2Block {
  static constexpr std::size_t WORDS = 128;
  std::uint64_t v[WORDS];
};
static_assert(sizeof(Argon2Block) == 1024);

struct Argon2Memory {
  Argon2Block* blocks = nullptr;  // lane after lane
  std::uint32_t lanes = 0;
  std::uint32_t segment_length = 0;
  std::uint32_t lane_length = 0;  // 4 segments
  std::uint32_t total = 0;        // m rounded down to a multiple of 4 * lanes
  std::uint32_t passes = 0;
};

// The segment being filled.
struct Argon2Segment {
  std::uint32_t pass;
  std::uint32_t lane;
  std::uint32_t slice;
};

// A thread fills this many segments of a slice by turns, when there are enough lanes.
inline constexpr std::uint32_t ARGON2_INTERLEAVED_LANES = 2;

// The pseudo-random values of a data-independent segment and the counter block that
// makes them.
struct Argon2AddressBlocks {
  Argon2Block input{};
  Argon2Block values{};
};

// The blocks a thread works with besides the memory; wiped when the thread is done.
struct Argon2WorkerBlocks {
  Argon2Block scratch{};  // intermediate values of the compression function
  Argon2Block zero{};
  Argon2AddressBlocks addresses[ARGON2_INTERLEAVED_LANES];

  Argon2WorkerBlocks() = default;
  Argon2WorkerBlocks(const Argon2WorkerBlocks&) = delete;
  Argon2WorkerBlocks& operator=(const Argon2WorkerBlocks&) = delete;
  ~Argon2WorkerBlocks();
};

// The block that block `index` of the segment mixes in, from its pseudo-random value
// (the previous block's first word, or the next word of the address blocks).
[[nodiscard]] inline const Argon2Block& argon2_reference(const Argon2Memory& mem,
                                                         const Argon2Segment& at,
                                                         std::uint32_t index,
                                                         std::uint64_t pseudo_random) {
  // The first slice of the first pass only refers to its own lane.
  const std::uint32_t lane = (at.pass == 0 && at.slice == 0)
                                 ? at.lane
                                 : static_cast<std::uint32_t>((pseudo_random >> 32) % mem.lanes);
  const bool same_lane = lane == at.lane;
  // The blocks it may refer to: all finished ones of the lane (for another lane, those
  // of finished slices only, minus the last when this is the segment's first block),
  // never the one just before it (that is its other input).
  std::uint32_t area = 0;
  if (at.pass == 0) {
    if (at.slice == 0) {
      area = index - 1;
    } else if (same_lane) {
      area = at.slice * mem.segment_length + index - 1;
    } else {
      area = at.slice * mem.segment_length - (index == 0 ? 1 : 0);
    }
  } else if (same_lane) {
    area = mem.lane_length - mem.segment_length + index - 1;
  } else {
    area = mem.lane_length - mem.segment_length - (index == 0 ? 1 : 0);
  }
  // Squaring the low half favours recent blocks.
  std::uint64_t relative = pseudo_random & 0xFFFFFFFFU;
  relative = (relative * relative) >> 32;
  relative = area - 1 - ((std::uint64_t{area} * relative) >> 32);
  const std::uint32_t start =
      (at.pass == 0 || at.slice == ARGON2_SLICES - 1) ? 0 : (at.slice + 1) * mem.segment_length;
  const auto column = static_cast<std::uint32_t>((start + relative) % mem.lane_length);
  return mem.blocks[std::size_t{lane} * mem.lane_length + column];
}

// Fills the segments of lanes first_lane .. first_lane + count - 1 in the slice (count
// 1 or ARGON2_INTERLEAVED_LANES), all but the first two blocks of a lane, which come
// from H0.
using Argon2FillSegments = void (*)(const Argon2Memory& mem, std::uint32_t pass,
                                    std::uint32_t slice, std::uint32_t first_lane,
                                    std::uint32_t count, Argon2WorkerBlocks& w) noexcept;

// Only on a processor with AVX2.
void argon2_fill_segments_avx2(const Argon2Memory& mem, std::uint32_t pass, std::uint32_t slice,
                               std::uint32_t first_lane, std::uint32_t count,
                               Argon2WorkerBlocks& w) noexcept;
// Only on a processor with AVX-512 F and BW.
void argon2_fill_segments_avx512(const Argon2Memory& mem, std::uint32_t pass, std::uint32_t slice,
                                 std::uint32_t first_lane, std::uint32_t count,
                                 Argon2WorkerBlocks& w) noexcept;

}  // namespace hushpost::crypto::detail
