// Argon2id's cost parameters and their "m=65536,t=3,p=4" text.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

struct Argon2Params {
  std::uint32_t m = 65536;  // memory cost in KiB
  std::uint32_t t = 3;      // passes
  std::uint32_t p = 4;      // lanes
  static constexpr std::size_t OUTPUT_LEN = 32;

  friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// Parses "m=65536,t=3,p=4"-style text (pieces may be missing, reordered, repeated,
// padded with Unicode white space); validates the triple.
[[nodiscard]] Result<Argon2Params> parse_argon2_params(std::string_view text);

// "m=<m>,t=<t>,p=<p>".
[[nodiscard]] std::string format_argon2_params(const Argon2Params& params);

}  // namespace hushpost::crypto
