// Unguessable identifiers (drop keys, session ids, challenge tokens) and their syntax check.
// Thread-safe, stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hushpost::devserver {

// Characters of an identifier: 32 random bytes in URL-safe Base64 without padding, never
// starting with "-".
inline constexpr std::size_t ID_LEN = 43;

// A fresh identifier, or nothing when the system random source fails.
[[nodiscard]] std::optional<std::string> new_id();

// True only for text that new_id could have produced. Drop keys pass this check before they
// name anything on disk, so no request can steer a path.
[[nodiscard]] bool is_valid_id(std::string_view text) noexcept;

}  // namespace hushpost::devserver
