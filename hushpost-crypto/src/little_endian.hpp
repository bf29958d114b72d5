// Private: little-endian loads and stores of 32- and 64-bit words, as BLAKE2b and
// Argon2 lay them out.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace hushpost::crypto::detail {

[[nodiscard]] inline std::uint64_t load_le64(const std::uint8_t* bytes) noexcept {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

inline void store_le64(std::uint8_t* bytes, std::uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(bytes, &value, sizeof value);
}

inline void store_le32(std::uint8_t* bytes, std::uint32_t value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  std::memcpy(bytes, &value, sizeof value);
}

}  // namespace hushpost::crypto::detail
