// The Argon2 parameter string: parsing, formatting and the validity of a cost triple.
#include "argon2_params.hpp"

#include <array>

#include "hushpost/kdf.hpp"

namespace hushpost::crypto {

namespace detail {

std::optional<std::string> check_argon2_params(std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  const std::string prefix = "invalid argon2 params: ";
  // The product is taken in 64 bits: 8 * p overflows 32 bits for large p.
  if (m < MIN_MEMORY_PER_LANE || std::uint64_t{m} < std::uint64_t{MIN_MEMORY_PER_LANE} * p) {
    return prefix + "memory cost is too small";
  }
  if (t == 0) return prefix + "time cost is too small";
  if (p == 0) return prefix + "not enough threads";
  if (p > MAX_LANES) return prefix + "too many threads";
  return std::nullopt;
}

}  // namespace detail

namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded. A match at either
// end of valid UTF-8 text is always a whole character, since none of these sequences
// begins with a continuation byte.
// clang-format off
constexpr std::array<std::string_view, 25> WHITE_SPACE = {
    "\t", "\n", "\v", "\f", "\r",                                       // U+0009-U+000D
    " ",                                                                // U+0020
    "\xC2\x85", "\xC2\xA0",                                             // U+0085, U+00A0
    "\xE1\x9A\x80",                                                     // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",     // U+2000-U+2003
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",     // U+2004-U+2007
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                     // U+2008-U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",                                     // U+2028, U+2029
    "\xE2\x80\xAF",                                                     // U+202F
    "\xE2\x81\x9F",                                                     // U+205F
    "\xE3\x80\x80",                                                     // U+3000
};
// clang-format on

std::size_t leading_space(std::string_view text) {
  for (std::string_view ws : WHITE_SPACE) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (std::string_view ws : WHITE_SPACE) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// An optional "+", then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<Argon2Params> parse_argon2_params(std::string_view text) {
  Argon2Params params;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        return tl::unexpected(std::string("malformed argon2 params"));
      }
      const std::string_view key = trim(piece.substr(0, eq));
      const std::optional<std::uint32_t> value = parse_u32(trim(piece.substr(eq + 1)));
      // Checked for every piece, also for keys that are then ignored.
      if (!value) return tl::unexpected(std::string("non-numeric argon2 param"));
      if (key == "m") {
        params.m = *value;
      } else if (key == "t") {
        params.t = *value;
      } else if (key == "p") {
        params.p = *value;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (auto error = detail::check_argon2_params(params.m, params.t, params.p)) {
    return tl::unexpected(std::move(*error));
  }
  return params;
}

std::string format_argon2_params(const Argon2Params& params) {
  return "m=" + std::to_string(params.m) + ",t=" + std::to_string(params.t) +
         ",p=" + std::to_string(params.p);
}

}  // namespace hushpost::crypto
