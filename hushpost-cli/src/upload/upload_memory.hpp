// What the upload's first pass may hold in memory, and so how many segments it compresses
// at once and how much of the compressed form it keeps.
//
// Counted against UPLOAD_MEMORY_CAP: the key derivation's work area (it runs alongside),
// the process itself, and per worker its encoder, its input (pieces read ahead from a
// file, or the whole segment when it comes from a pipe, which cannot be read twice) and
// a spool record being written (staged and sealed). What is left is the budget of
// compressed segments kept in memory, at most COMPRESSED_BUDGET: a segment is kept only
// while the budget can hold its whole input, so kept output, finished or still being
// made, never exceeds it. Every other segment streams to the spool as it is made.
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "hushpost/brotli_segments.hpp"
#include "hushpost/kdf.hpp"

namespace hushpost {

inline constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// The first pass's peak, below the 400 MiB the upload as a whole must stay within.
inline constexpr std::uint64_t UPLOAD_MEMORY_CAP = 384 * MIB;
// One quality-4 window-22 encoder with a segment's size hint, as measured
// (bench/NOTES.md).
inline constexpr std::uint64_t ENCODER_MEMORY = 30 * MIB;
// The key derivation's work area at the upload's cost.
inline constexpr std::uint64_t KEY_DERIVATION_MEMORY = crypto::UPLOAD_ARGON2.memory_bytes();
// Code, libraries, the progress display.
inline constexpr std::uint64_t PROCESS_MEMORY = 24 * MIB;
// A spool record staged by a worker, and its sealed copy.
inline constexpr std::uint64_t SPOOL_WRITE_MEMORY = 2 * 4 * MIB;
// A file's segment is read in pieces of this size, a few ahead of its encoder.
inline constexpr std::size_t SEGMENT_READ_PIECE = std::size_t{2} << 20;
inline constexpr std::uint64_t SEGMENT_READ_AHEAD = 3 * SEGMENT_READ_PIECE;
// The most of the compressed form kept in memory: the Brotli form of a 1 GiB log (about
// 6:1) fits.
inline constexpr std::uint64_t COMPRESSED_BUDGET = 192 * MIB;

struct FirstPassLimits {
  unsigned threads = 1;
  std::uint64_t budget = COMPRESSED_BUDGET;
};

// The processors this process may run on (its affinity mask), at least 1.
[[nodiscard]] unsigned usable_processors() noexcept;

// As many workers as `processors`, fewer when their memory would not fit the cap (at
// least one), and the budget that is left. `pipe`: each worker holds its whole input.
[[nodiscard]] FirstPassLimits first_pass_limits(unsigned processors, bool pipe) noexcept;

}  // namespace hushpost
