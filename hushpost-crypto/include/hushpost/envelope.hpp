// Sealed envelopes: AES-256-GCM, laid out as nonce (12) | ciphertext | tag (16).
// Thread safety: reentrant; each seal draws its own nonce.
#pragma once

#include <cstdint>
#include <memory>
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

// The envelope of plaintext under the 32-byte key, bound to aad: plaintext.size() + 28
// bytes, allocated once. Errors: "invalid key", "rng failed", "encryption failed".
[[nodiscard]] Result<Bytes> seal_with_aad(ByteView key, ByteView aad, ByteView plaintext);
// The plaintext of an envelope, or "ciphertext too small", "invalid key",
// "decryption failed"; a failed open returns no plaintext at all.
[[nodiscard]] Result<Bytes> open_with_aad(ByteView key, ByteView aad, ByteView envelope);

// The same into a caller's buffer (for a buffer that is reused across chunks). `out`
// must be exactly plaintext.size() + ENVELOPE_OVERHEAD bytes for a seal and
// envelope.size() - ENVELOPE_OVERHEAD bytes for an open, else the error is
// "output buffer has the wrong size". A failed open leaves `out` zeroed.
[[nodiscard]] Result<void> seal_with_aad_into(ByteView key, ByteView aad, ByteView plaintext,
                                              std::span<std::uint8_t> out);
[[nodiscard]] Result<void> open_with_aad_into(ByteView key, ByteView aad, ByteView envelope,
                                              std::span<std::uint8_t> out);

// Opens one envelope as its bytes arrive, into a caller's buffer reused across envelopes:
// past the nonce, everything but the last TAG_LEN bytes given so far (which may be the
// tag) is decrypted and appended to `out` at once. What `out` holds is unauthenticated
// until finish() succeeds; any failure empties `out` after zeroing it. Errors as
// open_with_aad: "invalid key" from start, "ciphertext too small" and "decryption failed"
// from finish ("decryption failed" from update only if the cipher itself fails).
class EnvelopeOpener {
 public:
  [[nodiscard]] static Result<EnvelopeOpener> start(ByteView key, std::string aad, Bytes& out);
  EnvelopeOpener(EnvelopeOpener&&) noexcept;
  EnvelopeOpener& operator=(EnvelopeOpener&&) noexcept;
  ~EnvelopeOpener();

  [[nodiscard]] Result<void> update(ByteView bytes);
  [[nodiscard]] Result<void> finish();

 private:
  struct State;
  explicit EnvelopeOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hushpost::crypto
