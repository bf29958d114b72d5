// How this client cuts a payload into chunks: the upload cuts it so, and the download
// sizes its buffers for such chunks.
#pragma once

#include <cstdint>

namespace hushpost {

inline constexpr std::uint64_t CHUNK_SIZE = 33554432;  // 32 MiB
// The plaintext of the largest chunk another uploader may make: what a service holds.
inline constexpr std::uint64_t LARGEST_CHUNK = std::uint64_t{64} << 20;

// Number of CHUNK_SIZE chunks that hold `length` bytes.
[[nodiscard]] constexpr std::uint64_t chunk_count_for(std::uint64_t length) {
  return length / CHUNK_SIZE + (length % CHUNK_SIZE != 0 ? 1 : 0);
}

}  // namespace hushpost
