// Private: the check of an Argon2 cost triple, shared by the parser and the derivation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hushpost::crypto::detail {

inline constexpr std::uint32_t MIN_MEMORY_PER_LANE = 8;
inline constexpr std::uint32_t MAX_LANES = 16777215;

// Nothing when the triple is valid, else "invalid argon2 params: <reason>".
[[nodiscard]] std::optional<std::string> check_argon2_params(std::uint32_t m, std::uint32_t t,
                                                             std::uint32_t p);

}  // namespace hushpost::crypto::detail
