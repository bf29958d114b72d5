// The download proof: HMAC-SHA-256 of the challenge nonce keyed with the check value.
// Pure function; thread-safe.
#pragma once

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

inline constexpr std::size_t PROOF_LEN = 32;

[[nodiscard]] Bytes compute_download_proof(ByteView key, ByteView message);

}  // namespace hushpost::crypto
