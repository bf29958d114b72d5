// Bytes as lower-case hexadecimal text. Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hushpost {

[[nodiscard]] inline std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(HEX[b >> 4]);
    text.push_back(HEX[b & 15]);
  }
  return text;
}

}  // namespace hushpost
