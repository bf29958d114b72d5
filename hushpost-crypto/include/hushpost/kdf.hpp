// Argon2id's cost parameters and their "m=65536,t=3,p=4" text.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

// The defaults are what a parameter string that leaves a piece out means, and the cost an
// upload derives under (UPLOAD_ARGON2).
struct Argon2Params {
  std::uint32_t m = 65536;  // memory cost in KiB
  std::uint32_t t = 3;      // passes
  std::uint32_t p = 4;      // lanes
  static constexpr std::size_t OUTPUT_LEN = 32;

  // The memory cost in bytes; a derivation's work area is at most this.
  [[nodiscard]] constexpr std::uint64_t memory_bytes() const noexcept {
    return std::uint64_t{m} * 1024;
  }

  friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// The cost every upload's key is derived under, and which its parameter string names.
inline constexpr Argon2Params UPLOAD_ARGON2{};

// Parses "m=65536,t=3,p=4"-style text (pieces may be missing, reordered, repeated,
// padded with Unicode white space); validates the triple.
[[nodiscard]] Result<Argon2Params> parse_argon2_params(std::string_view text);

// "m=<m>,t=<t>,p=<p>".
[[nodiscard]] std::string format_argon2_params(const Argon2Params& params);

}  // namespace hushpost::crypto
