// The most work a download lets the service ask of the key derivation. The salt and the
// Argon2 parameters come from the service, so a hostile one could otherwise ask for
// terabytes of memory or days of passes. Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hushpost/kdf.hpp"

namespace hushpost {

// Far beyond any sensible setting: 32 times the upload's memory, 21 times its passes and
// 16 times its lanes, and a salt 32 times as long.
inline constexpr std::uint32_t MAX_ARGON2_MEMORY_KIB = 2097152;  // 2 GiB
inline constexpr std::uint32_t MAX_ARGON2_PASSES = 64;
inline constexpr std::uint32_t MAX_ARGON2_LANES = 64;
inline constexpr std::size_t MAX_SALT_LEN = 1024;
// The drops of our own uploads must stay within them.
static_assert(crypto::UPLOAD_ARGON2.m <= MAX_ARGON2_MEMORY_KIB &&
                  crypto::UPLOAD_ARGON2.t <= MAX_ARGON2_PASSES &&
                  crypto::UPLOAD_ARGON2.p <= MAX_ARGON2_LANES,
              "the upload's Argon2 cost is over what a download allows");

// Refuses a salt or parameter string over the limits, with a text that names the limit.
// Malformed input passes: the derivation reports it with its own texts.
[[nodiscard]] Result<void> check_derive_cost(std::string_view salt_b64, std::string_view params);

}  // namespace hushpost
