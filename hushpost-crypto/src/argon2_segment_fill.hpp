// Private: the walk through one segment of Argon2's memory, shared by the vector fills.
// Which block each block mixes in, the address blocks of the data-independent half and
// the prefetch of the next reference block are the same for every vector width; only the
// compression function G differs, and comes as a policy:
//
//   Kernel::compress(prev, ref, next, xor_into, scratch, first_word_ready)
//     next = G(prev, ref), or next ^= G(prev, ref) when xor_into (the passes after the
//     first); ref may be next itself. first_word_ready() is called as soon as next.v[0]
//     holds its final value, while the rest of the block is still being mixed.
//
// The walk is baseline code; each Kernel::compress carries its own target attribute, so
// it is called (once per 1 KiB block) rather than inlined into the walk.
#pragma once

#include <cstring>

#include "argon2_memory.hpp"

namespace hushpost::crypto::detail {

inline void prefetch_block(const Argon2Block& block) {
  const char* bytes = reinterpret_cast<const char*>(block.v);
  for (std::size_t offset = 0; offset < sizeof(Argon2Block); offset += 64) {
    __builtin_prefetch(bytes + offset, 0, 3);
  }
}

// The next 128 pseudo-random values of a data-independent segment: G(0, G(0, input))
// with the input's counter advanced.
template <class Kernel>
void next_addresses(Argon2AddressBlocks& a, Argon2WorkerBlocks& w) {
  ++a.input.v[6];
  Kernel::compress(w.zero, a.input, a.values, false, w.scratch, [] {});
  Kernel::compress(w.zero, a.values, a.values, false, w.scratch, [] {});
}

// One segment filled a block at a time, so that a thread can take turns between two
// and the reference block one of them fetches arrives while the other computes.
template <class Kernel>
class SegmentFill {
 public:
  SegmentFill(const Argon2Memory& mem, const Argon2Segment& at, Argon2AddressBlocks& addresses,
              Argon2WorkerBlocks& w)
      : mem_(mem),
        at_(at),
        // Argon2id: the first half of the first pass takes its pseudo-random values
        // from counter-based address blocks, independent of the password; everything
        // after from the previous block's contents.
        independent_(at.pass == 0 && at.slice < ARGON2_SLICES / 2),
        // The first two blocks of each lane come from H0.
        index_((at.pass == 0 && at.slice == 0) ? 2 : 0),
        lane_(mem.blocks + std::size_t{at.lane} * mem.lane_length),
        addresses_(addresses),
        w_(w) {
    if (done()) return;
    if (independent_) {
      std::memset(addresses_.input.v, 0, sizeof(Argon2Block));
      addresses_.input.v[0] = at.pass;
      addresses_.input.v[1] = at.lane;
      addresses_.input.v[2] = at.slice;
      addresses_.input.v[3] = mem.total;
      addresses_.input.v[4] = mem.passes;
      addresses_.input.v[5] = ARGON2_TYPE_ID;
      next_addresses<Kernel>(addresses_, w_);
    }
    const std::uint32_t column = at.slice * mem.segment_length + index_;
    prev_ = &lane_[column == 0 ? mem.lane_length - 1 : column - 1];
    ref_ = &argon2_reference(
        mem, at, index_,
        independent_ ? addresses_.values.v[index_ % PER_ADDRESS_BLOCK] : prev_->v[0]);
  }

  [[nodiscard]] bool done() const { return index_ >= mem_.segment_length; }

  void fill_next() {
    Argon2Block& block = lane_[at_.slice * mem_.segment_length + index_];
    const std::uint32_t following = index_ + 1;
    // The next block mixes in a block chosen by this one's first word, or by the
    // address block: locate that as soon as the word is final and fetch it from memory
    // while the rest of G runs.
    const Argon2Block* next_ref = nullptr;
    Kernel::compress(*prev_, *ref_, block, at_.pass != 0, w_.scratch, [&] {
      if (following >= mem_.segment_length) return;
      if (!independent_) {
        next_ref = &argon2_reference(mem_, at_, following, block.v[0]);
      } else if (following % PER_ADDRESS_BLOCK != 0) {
        next_ref = &argon2_reference(mem_, at_, following,
                                     addresses_.values.v[following % PER_ADDRESS_BLOCK]);
      }
      if (next_ref != nullptr) prefetch_block(*next_ref);
    });
    if (following < mem_.segment_length && next_ref == nullptr) {  // a new address block
      next_addresses<Kernel>(addresses_, w_);
      next_ref = &argon2_reference(mem_, at_, following, addresses_.values.v[0]);
    }
    prev_ = &block;
    ref_ = next_ref;
    index_ = following;
  }

 private:
  static constexpr std::uint32_t PER_ADDRESS_BLOCK = Argon2Block::WORDS;

  const Argon2Memory& mem_;
  Argon2Segment at_;
  bool independent_;
  std::uint32_t index_;
  Argon2Block* lane_;
  Argon2AddressBlocks& addresses_;
  Argon2WorkerBlocks& w_;
  const Argon2Block* prev_ = nullptr;
  const Argon2Block* ref_ = nullptr;
};

// Fills the segments of lanes first_lane .. first_lane + count - 1 in the slice (count
// 1 or ARGON2_INTERLEAVED_LANES) with Kernel's G.
template <class Kernel>
void fill_segments(const Argon2Memory& mem, std::uint32_t pass, std::uint32_t slice,
                   std::uint32_t first_lane, std::uint32_t count, Argon2WorkerBlocks& w) {
  if (count == 1) {
    SegmentFill<Kernel> one(mem, Argon2Segment{pass, first_lane, slice}, w.addresses[0], w);
    while (!one.done()) one.fill_next();
    return;
  }
  // All segments of a slice have the same length.
  SegmentFill<Kernel> a(mem, Argon2Segment{pass, first_lane, slice}, w.addresses[0], w);
  SegmentFill<Kernel> b(mem, Argon2Segment{pass, first_lane + 1, slice}, w.addresses[1], w);
  while (!a.done()) {
    a.fill_next();
    b.fill_next();
  }
}

}  // namespace hushpost::crypto::detail
