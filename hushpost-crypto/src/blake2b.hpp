// Private: unkeyed BLAKE2b with any digest length from 1 to 64 bytes, and Argon2's
// variable-length hash built on it. OpenSSL 3.0 offers BLAKE2b only with a 64-byte
// digest, and Argon2 needs the others (a digest of n bytes is not a prefix of the
// 64-byte one: the length is part of the parameter block).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto::detail {

class Blake2b {
 public:
  static constexpr std::size_t MAX_DIGEST = 64;
  static constexpr std::size_t BLOCK = 128;

  // digest_len in 1..MAX_DIGEST.
  explicit Blake2b(std::size_t digest_len) noexcept;
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  ~Blake2b();  // wipes the state and the input it holds

  void update(ByteView data) noexcept;
  // A 32-bit value as 4 little-endian bytes, the way Argon2 frames its inputs.
  void update_le32(std::uint32_t value) noexcept;
  // Writes exactly the digest length given at construction into out.first(...).
  void final(std::span<std::uint8_t> out) noexcept;

 private:
  void compress(const std::uint8_t* block, bool last) noexcept;

  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint8_t, BLOCK> buffer_{};
  // The message words and working state of compress, kept here to be wiped once.
  std::array<std::uint64_t, 16> m_{};
  std::array<std::uint64_t, 16> v_{};
  std::size_t buffered_ = 0;
  std::uint64_t counter_lo_ = 0;
  std::uint64_t counter_hi_ = 0;
  std::size_t digest_len_;
};

// Argon2's H' over the concatenation of the pieces: out.size() bytes (at least 1).
void blake2b_long(std::span<std::uint8_t> out, std::span<const ByteView> pieces) noexcept;

}  // namespace hushpost::crypto::detail
