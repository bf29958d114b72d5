// Private: Argon2's 1 KiB memory block and its compression function G.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hushpost::crypto::detail {

struct alignas(64) Argon2Block {
  static constexpr std::size_t WORDS = 128;
  std::uint64_t v[WORDS];
};
static_assert(sizeof(Argon2Block) == 1024);

// next = G(prev, ref), or next ^= G(prev, ref) when xor_into (the passes after the
// first). ref may be next itself. scratch is the caller's work space and holds
// intermediate values afterwards, so the caller wipes it when done.
// Only on a processor with AVX2.
void argon2_compress_avx2(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& next,
                          bool xor_into, Argon2Block& scratch) noexcept;

}  // namespace hushpost::crypto::detail
