// The chunks of a drop as this client reads the protocol: the size its uploads cut, the
// largest a service holds, and so the longest chunk reply a download takes in.
// Thread safety: constants and a pure function.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hushpost/envelope.hpp"

namespace hushpost {

// Every chunk of an upload but the last; sent as the drop's chunk_size.
inline constexpr std::uint64_t CHUNK_SIZE = std::uint64_t{32} << 20;
// The plaintext of the largest chunk a service holds, whoever uploaded it: a download (and
// a resumed download's state) allows chunks up to this size.
inline constexpr std::uint64_t LARGEST_CHUNK = std::uint64_t{64} << 20;
// A chunk reply: the envelope of the largest chunk. Made from LARGEST_CHUNK, not from
// CHUNK_SIZE, since the drops of other uploaders are downloaded too.
inline constexpr std::size_t CHUNK_REPLY_LIMIT =
    static_cast<std::size_t>(LARGEST_CHUNK) + crypto::ENVELOPE_OVERHEAD;

// Our own uploads must be drops that a service holds and that our downloads take in.
static_assert(CHUNK_SIZE <= LARGEST_CHUNK,
              "CHUNK_SIZE is above the largest chunk a service holds and a download allows");

// Number of CHUNK_SIZE chunks that hold `length` bytes.
[[nodiscard]] constexpr std::uint64_t chunk_count_for(std::uint64_t length) {
  return length / CHUNK_SIZE + (length % CHUNK_SIZE != 0 ? 1 : 0);
}

}  // namespace hushpost
