// Our Argon2id (version 1.3): H0 and the first blocks with BLAKE2b, the segments
// filled on AVX2 or AVX-512 vectors (argon2_segment_avx2.cpp, argon2_segment_avx512.cpp),
// the lanes of a slice on threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>

#include "argon2_memory.hpp"
#include "argon2id.hpp"
#include "blake2b.hpp"
#include "little_endian.hpp"

namespace hushpost::crypto::detail {

namespace {

constexpr std::uint32_t VERSION = 0x13;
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

// Every pass, slice by slice: the lanes of a slice go to whichever thread is free, two
// at a time when there are at least two for every thread (filled by turns, one
// computes while the other's next reference block comes from memory), and no thread
// starts a slice before all lanes of the previous one are done (the blocks of other
// lanes it refers to lie in finished slices).
void fill_memory(const Argon2Memory& mem, std::uint32_t threads, Argon2FillSegments fill) {
  std::atomic<std::uint32_t> next_lane{0};
  std::uint32_t group = 1;  // lanes a thread takes at once
  auto next_slice = [&next_lane]() noexcept { next_lane.store(0, std::memory_order_relaxed); };
  std::optional<std::barrier<decltype(next_slice)>> slice_done;
  const auto work = [&](Argon2WorkerBlocks& w) {
    for (std::uint32_t pass = 0; pass < mem.passes; ++pass) {
      for (std::uint32_t slice = 0; slice < ARGON2_SLICES; ++slice) {
        std::uint32_t lane = 0;
        while ((lane = next_lane.fetch_add(group, std::memory_order_relaxed)) < mem.lanes) {
          fill(mem, pass, slice, lane, std::min(group, mem.lanes - lane), w);
        }
        slice_done->arrive_and_wait();
      }
    }
  };

  const auto blocks = std::make_unique<Argon2WorkerBlocks[]>(threads);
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
  const auto team = static_cast<std::uint32_t>(helpers.size() + 1);
  if (mem.lanes >= ARGON2_INTERLEAVED_LANES * team) group = ARGON2_INTERLEAVED_LANES;
  slice_done.emplace(static_cast<std::ptrdiff_t>(team), next_slice);
  start.count_down();
  work(blocks[0]);
  for (std::jthread& helper : helpers) helper.join();
}

// The work area, lent by the caller or mapped for the call, as libargon2 handles it: wiped
// on every way out, and unmapped only when it was mapped here.
class WorkArea {
 public:
  WorkArea(std::span<std::uint8_t> lent, std::size_t size)
      : size_(size),
        memory_(lent.empty() ? allocate_argon2_area(size) : lent.data()),
        owned_(lent.empty()) {}
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  ~WorkArea() {
    if (memory_ == nullptr) return;
    // glibc's explicit_bzero is as sure not to be left out as OPENSSL_cleanse and, on
    // 64 MiB, much faster (bench/NOTES.md), which every derivation waits for.
    explicit_bzero(memory_, size_);
    if (owned_) free_argon2_area(memory_, size_);
  }
  [[nodiscard]] Argon2Block* blocks() const { return static_cast<Argon2Block*>(memory_); }

 private:
  std::size_t size_;
  void* memory_;
  bool owned_;
};

// A block's bytes, derived from the password: wiped on every way out, an early one too.
struct WipedBytes {
  std::array<std::uint8_t, BLOCK_BYTES> bytes{};
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Argon2WorkerBlocks::~Argon2WorkerBlocks() { OPENSSL_cleanse(this, sizeof *this); }

int argon2id_vectorised(Argon2Impl impl, const Argon2Input& in, std::span<std::uint8_t> out) {
  if (const int refused = check_inputs(in, out.size()); refused != ARGON2_OK) return refused;
  const Argon2FillSegments fill =
      impl == Argon2Impl::avx512 ? argon2_fill_segments_avx512 : argon2_fill_segments_avx2;

  Argon2Memory mem;
  mem.lanes = in.p;
  mem.segment_length = in.m / (in.p * ARGON2_SLICES);
  mem.lane_length = mem.segment_length * ARGON2_SLICES;
  mem.total = mem.lane_length * in.p;
  mem.passes = in.t;
  WorkArea area(in.area, std::size_t{mem.total} * BLOCK_BYTES);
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
    h.update_le32(ARGON2_TYPE_ID);
    for (ByteView piece : {in.password, in.salt, in.secret, in.associated}) {
      h.update_le32(static_cast<std::uint32_t>(piece.size()));
      h.update(piece);
    }
    h.final(std::span(seed).first(H0_SIZE));
  }
  WipedBytes wiped;
  std::array<std::uint8_t, BLOCK_BYTES>& bytes = wiped.bytes;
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

  try {
    fill_memory(mem, std::clamp(in.threads, std::uint32_t{1}, in.p), fill);
  } catch (const std::bad_alloc&) {  // the threads' own blocks
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }

  // The tag: H' of the last blocks of all lanes xor'ed together.
  Argon2Block last = mem.blocks[mem.lane_length - 1];
  for (std::uint32_t lane = 1; lane < mem.lanes; ++lane) {
    const Argon2Block& block =
        mem.blocks[std::size_t{lane} * mem.lane_length + mem.lane_length - 1];
    for (std::size_t i = 0; i < Argon2Block::WORDS; ++i) last.v[i] ^= block.v[i];
  }
  for (std::size_t i = 0; i < Argon2Block::WORDS; ++i) store_le64(&bytes[8 * i], last.v[i]);
  const ByteView pieces[] = {bytes};
  blake2b_long(out, pieces);
  OPENSSL_cleanse(&last, sizeof last);
  return ARGON2_OK;
}

}  // namespace hushpost::crypto::detail
