// The upload's expiry: "30m", "24h", "7d" into seconds, the seven-day cap, and the clock.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace hushpost {

inline constexpr std::uint64_t MAX_EXPIRY_SECS = 604800;  // 7 days

// Seconds in the expiry text. A count whose seconds do not fit in 64 bits gives the
// largest value, which is over any cap.
[[nodiscard]] Result<std::uint64_t> parse_expiry(std::string_view text);

// parse_expiry, then the cap that the service enforces.
[[nodiscard]] Result<std::uint64_t> parse_capped_expiry(std::string_view text);

// The expiry as the availability line shows it.
[[nodiscard]] std::string expiry_text(std::int64_t expires_at_unix);

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before that.
[[nodiscard]] std::uint64_t now_unix() noexcept;

}  // namespace hushpost
