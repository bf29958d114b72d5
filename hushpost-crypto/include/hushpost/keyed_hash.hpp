// Keyed hashing: HMAC-SHA-256 tags, and HKDF-SHA-256 (RFC 5869), which turns one secret
// into keys that each serve one purpose (its `info` names the purpose). Pure functions;
// thread-safe.
#pragma once

#include <cstddef>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

inline constexpr std::size_t HMAC_SHA256_LEN = 32;
// RFC 5869's limit: 255 blocks of the hash.
inline constexpr std::size_t HKDF_SHA256_MAX_LEN = 255 * HMAC_SHA256_LEN;

// HMAC-SHA-256 of `message` under `key` (of any length, the empty one included).
[[nodiscard]] Bytes hmac_sha256(ByteView key, ByteView message);

// HKDF-SHA-256: extract with `salt` (empty: a block of zeros), expand with `info` to
// `length` bytes. Fails past HKDF_SHA256_MAX_LEN.
[[nodiscard]] Result<SecretBytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info,
                                              std::size_t length);

// Equal contents, compared in a time that does not depend on where they differ.
[[nodiscard]] bool equal_tags(ByteView a, ByteView b) noexcept;

}  // namespace hushpost::crypto
