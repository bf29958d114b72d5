// Random bytes from the operating system's CSPRNG (getrandom). Thread-safe.
#pragma once

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

// n random bytes, or "rng failed". n = 0 gives an empty buffer without touching the source.
[[nodiscard]] Result<Bytes> random_bytes(std::size_t n);

// Fills out with random bytes; false if the source failed.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

}  // namespace hushpost::crypto
