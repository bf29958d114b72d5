// Sealed envelopes: AES-256-GCM, laid out as nonce (12) | ciphertext | tag (16).
// Thread safety: reentrant; each seal draws its own nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t ENVELOPE_OVERHEAD = NONCE_LEN + TAG_LEN;

inline constexpr std::string_view METADATA_AAD = "hushpost:metadata";
inline constexpr std::string_view AUTH_CHECK_AAD = "hushpost:auth-check";

// "hushpost:chunk:" + drop key + ":" + decimal index.
[[nodiscard]] std::string chunk_aad(std::string_view drop_key, std::uint32_t index);

[[nodiscard]] Result<Bytes> seal_with_aad(ByteView key, ByteView aad, ByteView plaintext);
[[nodiscard]] Result<Bytes> open_with_aad(ByteView key, ByteView aad, ByteView envelope);

}  // namespace hushpost::crypto
