// Our Argon2id (version 1.3): H0 and the first blocks with BLAKE2b, the memory filled
// lane by lane with the AVX2 compression function, the lanes of a slice on threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>

#include "argon2_block.hpp"
#include "argon2id.hpp"
#include "blake2b.hpp"

namespace hushpost::crypto::detail {

namespace {

constexpr std::uint32_t VERSION = 0x13;
constexpr std::uint32_t TYPE_ID = 2;  // Argon2id, as H0 and the address blocks name it
constexpr std::uint32_t SLICES = ARGON2_SYNC_POINTS;
constexpr std::size_t H0_SIZE = 64;
constexpr std::size_t BLOCK_BYTES = sizeof(Argon2Block);

// libargon2's checks, in its order and with its codes, of inputs whose lengths fit its
// 32-bit fields (argon2id_hash refuses the others).
int check_inputs(const Argon2Input& in, std::size_t out_len) {
  if (out_len < ARGON2_MIN_OUTLEN) return ARGON2_OUTPUT_TOO_SHORT;
  if (in.salt.size() < ARGON2_MIN_SALT_LENGTH) return ARGON2_SALT_TOO_SHORT;
  if (in.m < ARGON2_MIN_MEMORY) return ARGON2_MEMORY_TOO_LITTLE;
  // libargon2 takes 8 * lanes in 32 bits; a lane count above 2^29 wraps, and is then
  // refused as too many lanes instead.
  if (in.m < static_cast<std::uint32_t>(ARGON2_MIN_MEMORY * in.p)) return ARGON2_MEMORY_TOO_LITTLE;
  if (in.t < ARGON2_MIN_TIME) return ARGON2_TIME_TOO_SMALL;
  if (in.p < ARGON2_MIN_LANES) return ARGON2_LANES_TOO_FEW;
  if (in.p > ARGON2_MAX_LANES) return ARGON2_LANES_TOO_MANY;
  return ARGON2_OK;
}

std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void store_le64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The geometry of the memory: p lanes of 4 segments each, the lanes one after another.
struct Memory {
  Argon2Block* blocks = nullptr;
  std::uint32_t lanes = 0;
  std::uint32_t segment_length = 0;
  std::uint32_t lane_length = 0;
  std::uint32_t total = 0;  // m rounded down to a multiple of 4 * p
  std::uint32_t passes = 0;
};

struct Position {
  std::uint32_t pass;
  std::uint32_t lane;
  std::uint32_t slice;
};

// The blocks a thread works with besides the memory; wiped when the thread is done.
struct WorkerBlocks {
  Argon2Block scratch{};
  Argon2Block zero{};
  Argon2Block address_input{};
  Argon2Block addresses{};

  WorkerBlocks() = default;
  WorkerBlocks(const WorkerBlocks&) = delete;
  WorkerBlocks& operator=(const WorkerBlocks&) = delete;
  ~WorkerBlocks() { OPENSSL_cleanse(this, sizeof *this); }
};

// The next 128 reference positions of a data-independent segment: G(0, G(0, input))
// with the input's counter advanced.
void next_addresses(WorkerBlocks& w) {
  ++w.address_input.v[6];
  argon2_compress_avx2(w.zero, w.address_input, w.addresses, false, w.scratch);
  argon2_compress_avx2(w.zero, w.addresses, w.addresses, false, w.scratch);
}

// The block that block `index` of the segment at `at` refers to within its reference
// lane, from the low 32 bits of the pseudo-random value.
std::uint32_t reference_index(const Memory& mem, const Position& at, std::uint32_t index,
                              std::uint32_t pseudo_random, bool same_lane) {
  // The blocks it may refer to: all finished ones of the lane (for another lane, those
  // of finished slices only, minus the last when this is the segment's first block),
  // never the one just before it in the lane's order (that is its other input).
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
  // Squaring the value favours recent blocks.
  std::uint64_t relative = pseudo_random;
  relative = (relative * relative) >> 32;
  relative = area - 1 - ((std::uint64_t{area} * relative) >> 32);
  const std::uint32_t start =
      (at.pass == 0 || at.slice == SLICES - 1) ? 0 : (at.slice + 1) * mem.segment_length;
  return static_cast<std::uint32_t>((start + relative) % mem.lane_length);
}

void fill_segment(const Memory& mem, const Position& at, WorkerBlocks& w) {
  // Argon2id: the first half of the first pass picks references from the counter-based
  // address blocks, independent of the password; everything after from the previous
  // block's contents.
  const bool independent = at.pass == 0 && at.slice < SLICES / 2;
  if (independent) {
    std::memset(w.address_input.v, 0, BLOCK_BYTES);
    w.address_input.v[0] = at.pass;
    w.address_input.v[1] = at.lane;
    w.address_input.v[2] = at.slice;
    w.address_input.v[3] = mem.total;
    w.address_input.v[4] = mem.passes;
    w.address_input.v[5] = TYPE_ID;
  }
  // The first two blocks of each lane come from H0.
  std::uint32_t first = 0;
  if (at.pass == 0 && at.slice == 0) {
    first = 2;
    if (independent) next_addresses(w);
  }
  Argon2Block* lane = mem.blocks + std::size_t{at.lane} * mem.lane_length;
  for (std::uint32_t i = first; i < mem.segment_length; ++i) {
    const std::uint32_t column = at.slice * mem.segment_length + i;
    const Argon2Block& prev = lane[column == 0 ? mem.lane_length - 1 : column - 1];
    std::uint64_t pseudo_random = 0;
    if (independent) {
      if (i % Argon2Block::WORDS == 0) next_addresses(w);
      pseudo_random = w.addresses.v[i % Argon2Block::WORDS];
    } else {
      pseudo_random = prev.v[0];
    }
    // The first slice of the first pass only refers to its own lane.
    const std::uint32_t ref_lane = (at.pass == 0 && at.slice == 0)
                                       ? at.lane
                                       : static_cast<std::uint32_t>((pseudo_random >> 32) % mem.lanes);
    const std::uint32_t ref_index = reference_index(
        mem, at, i, static_cast<std::uint32_t>(pseudo_random), ref_lane == at.lane);
    const Argon2Block& ref = mem.blocks[std::size_t{ref_lane} * mem.lane_length + ref_index];
    argon2_compress_avx2(prev, ref, lane[column], at.pass != 0, w.scratch);
  }
}

// Every pass, slice by slice: the lanes of a slice go to whichever thread is free, and
// no thread starts a slice before all lanes of the previous one are done (the blocks of
// other lanes it refers to lie in finished slices).
void fill_memory(const Memory& mem, std::uint32_t threads) {
  std::atomic<std::uint32_t> next_lane{0};
  auto next_slice = [&next_lane]() noexcept { next_lane.store(0, std::memory_order_relaxed); };
  std::optional<std::barrier<decltype(next_slice)>> slice_done;
  const auto work = [&](WorkerBlocks& w) {
    for (std::uint32_t pass = 0; pass < mem.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < SLICES; ++slice) {
        std::uint32_t lane = 0;
        while ((lane = next_lane.fetch_add(1, std::memory_order_relaxed)) < mem.lanes) {
          fill_segment(mem, Position{pass, lane, slice}, w);
        }
        slice_done->arrive_and_wait();
      }
    }
  };

  const auto blocks = std::make_unique<WorkerBlocks[]>(threads);
  std::latch start(1);
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (std::uint32_t i = 1; i < threads; ++i) {
      helpers.emplace_back([&, i] {
        start.wait();
        work(blocks[i]);
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads only take longer: the key does not depend on how many there are.
  }
  slice_done.emplace(static_cast<std::ptrdiff_t>(helpers.size() + 1), next_slice);
  start.count_down();
  work(blocks[0]);
  for (std::jthread& helper : helpers) helper.join();
}

// The work area as libargon2 handles it: freed only after it has been wiped.
class WorkArea {
 public:
  explicit WorkArea(std::size_t size) : size_(size), memory_(map_huge_pages(size)) {}
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  ~WorkArea() {
    if (memory_ == nullptr) return;
    OPENSSL_cleanse(memory_, size_);
    unmap_huge_pages(memory_, size_);
  }
  [[nodiscard]] Argon2Block* blocks() const { return static_cast<Argon2Block*>(memory_); }

 private:
  std::size_t size_;
  void* memory_;
};

}  // namespace

int argon2id_avx2(const Argon2Input& in, std::span<std::uint8_t> out) {
  if (const int refused = check_inputs(in, out.size()); refused != ARGON2_OK) return refused;

  Memory mem;
  mem.lanes = in.p;
  mem.segment_length = in.m / (in.p * SLICES);
  mem.lane_length = mem.segment_length * SLICES;
  mem.total = mem.lane_length * in.p;
  mem.passes = in.t;
  WorkArea area(std::size_t{mem.total} * BLOCK_BYTES);
  if (area.blocks() == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  mem.blocks = area.blocks();

  // H0 over the costs and inputs, followed by room for a block's column and lane.
  std::array<std::uint8_t, H0_SIZE + 8> seed{};
  {
    Blake2b h(H0_SIZE);
    h.update_le32(in.p);
    h.update_le32(static_cast<std::uint32_t>(out.size()));
    h.update_le32(in.m);
    h.update_le32(in.t);
    h.update_le32(VERSION);
    h.update_le32(TYPE_ID);
    for (ByteView piece : {in.password, in.salt, in.secret, in.associated}) {
      h.update_le32(static_cast<std::uint32_t>(piece.size()));
      h.update(piece);
    }
    h.final(std::span(seed).first(H0_SIZE));
  }
  std::array<std::uint8_t, BLOCK_BYTES> bytes{};
  for (std::uint32_t lane = 0; lane < mem.lanes; ++lane) {
    for (std::uint32_t column = 0; column < 2; ++column) {
      store_le64(seed.data() + H0_SIZE, column | (std::uint64_t{lane} << 32));
      const ByteView pieces[] = {seed};
      blake2b_long(bytes, pieces);
      Argon2Block& block = mem.blocks[std::size_t{lane} * mem.lane_length + column];
      for (std::size_t i = 0; i < Argon2Block::WORDS; ++i) block.v[i] = load_le64(&bytes[8 * i]);
    }
  }
  OPENSSL_cleanse(seed.data(), seed.size());

  fill_memory(mem, std::clamp(in.threads, std::uint32_t{1}, in.p));

  // The tag: H' of the last blocks of all lanes xor'ed together.
  Argon2Block last = mem.blocks[mem.lane_length - 1];
  for (std::uint32_t lane = 1; lane < mem.lanes; ++lane) {
    const Argon2Block& block = mem.blocks[std::size_t{lane} * mem.lane_length + mem.lane_length - 1];
    for (std::size_t i = 0; i < Argon2Block::WORDS; ++i) last.v[i] ^= block.v[i];
  }
  for (std::size_t i = 0; i < Argon2Block::WORDS; ++i) store_le64(&bytes[8 * i], last.v[i]);
  const ByteView pieces[] = {bytes};
  blake2b_long(out, pieces);
  OPENSSL_cleanse(&last, sizeof last);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ARGON2_OK;
}

}  // namespace hushpost::crypto::detail
