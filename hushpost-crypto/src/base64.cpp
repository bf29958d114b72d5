// Standard padded Base64 with a strict (canonical-only) decoder.
#include "hushpost/base64.hpp"

#include <array>

namespace hushpost::crypto {

namespace {

// Turns bytes into padded Base64 and back, with one alphabet behind both directions: the encoder
// indexes it directly, and the decoder uses a table computed from it at compile time. The decoder
// refuses a length that is not a multiple of four, a foreign character, misplaced padding and
// non-zero spare bits, so text it accepts encodes back to itself.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xFF;

// Values run from 0 to 63, so INVALID cannot be mistaken for one.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> DECODE = make_decode_table();

}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24 bits, its spare bits zero: 0x4D splits into 19 and 16,
    // giving "TQ==".
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length is a non-zero multiple of 4 here, so the second last character exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t v = DECODE[static_cast<unsigned char>(text[i])];
    if (v == INVALID) return std::nullopt;  // also a "=" before the final group's end
    acc = (acc << 6) | v;
    bits += 6;
    // "TQ==" reaches 12 bits holding 1232: 1232 >> 4 emits 77 and leaves 0. "TR==" leaves 1 and is
    // refused below.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // One padding character leaves 2 spare bits, two leave 4; they must be zero so that
  // every byte string has exactly one accepted encoding.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace hushpost::crypto
