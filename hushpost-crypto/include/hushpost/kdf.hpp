// Password key derivation: Argon2 parameter strings and PasswordKey (Argon2id).
// Thread safety: every function is reentrant; a PasswordKey is immutable once derived,
// so any number of threads may seal and open with one key at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"
#include "hushpost/envelope.hpp"

namespace hushpost::crypto {

struct Argon2Params {
  std::uint32_t m = 65536;  // memory cost in KiB
  std::uint32_t t = 3;      // passes
  std::uint32_t p = 4;      // lanes
  static constexpr std::size_t OUTPUT_LEN = 32;

  friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// Parses "m=65536,t=3,p=4"-style text (pieces may be missing, reordered, repeated,
// padded with Unicode white space); validates the triple.
[[nodiscard]] Result<Argon2Params> parse_argon2_params(std::string_view text);

// "m=<m>,t=<t>,p=<p>".
[[nodiscard]] std::string format_argon2_params(const Argon2Params& params);

// The 32-byte Argon2id output that seals and opens every item of a drop.
// Copyable; the bytes are wiped when a copy is released.
class PasswordKey {
 public:
  static constexpr std::size_t SIZE = 32;

  [[nodiscard]] static Result<PasswordKey> derive(ByteView password, ByteView salt, std::uint32_t m,
                                                  std::uint32_t t, std::uint32_t p);
  [[nodiscard]] static Result<PasswordKey> derive_from_b64(ByteView password,
                                                           std::string_view salt_b64,
                                                           std::string_view params);

  // derive with the lanes computed on at most `threads` threads (at least 1); the key is
  // the same for any count. derive itself uses one thread per processor, up to a cap
  // (lanes take turns on a thread), and the AVX-512 or AVX2 block fill where the
  // processor has it.
  [[nodiscard]] static Result<PasswordKey> derive_with_threads(ByteView password, ByteView salt,
                                                               std::uint32_t m, std::uint32_t t,
                                                               std::uint32_t p,
                                                               std::uint32_t threads);

  // Builds a key from raw bytes (tests, interop); exactly SIZE bytes.
  [[nodiscard]] static PasswordKey from_bytes(const std::array<std::uint8_t, SIZE>& bytes);

  PasswordKey(const PasswordKey&) = default;
  PasswordKey& operator=(const PasswordKey&) = default;
  ~PasswordKey();

  [[nodiscard]] ByteView bytes() const noexcept { return {key_.data(), key_.size()}; }

  // Sealing and opening under the AAD of each kind of item (envelope.hpp).
  [[nodiscard]] Result<Bytes> encrypt_chunk(std::string_view drop_key, std::uint32_t index,
                                            ByteView plaintext) const;
  [[nodiscard]] Result<Bytes> decrypt_chunk(std::string_view drop_key, std::uint32_t index,
                                            ByteView envelope) const;
  // The same for a buffer reused across chunks. Sealing in place: `envelope` holds the
  // plaintext after its first 12 bytes and is 28 bytes longer than it; it becomes the
  // envelope. Opening into `out` of exactly envelope.size() - 28 bytes.
  [[nodiscard]] Result<void> encrypt_chunk_in_place(std::string_view drop_key, std::uint32_t index,
                                                    std::span<std::uint8_t> envelope) const;
  [[nodiscard]] Result<void> decrypt_chunk_into(std::string_view drop_key, std::uint32_t index,
                                                ByteView envelope,
                                                std::span<std::uint8_t> out) const;
  // Opening a chunk as its bytes arrive (EnvelopeOpener), into `out`.
  [[nodiscard]] Result<EnvelopeOpener> chunk_opener(std::string_view drop_key, std::uint32_t index,
                                                    Bytes& out) const;
  [[nodiscard]] Result<Bytes> encrypt_metadata(ByteView plaintext) const;
  [[nodiscard]] Result<Bytes> decrypt_metadata(ByteView envelope) const;
  [[nodiscard]] Result<Bytes> encrypt_auth_check(ByteView check) const;
  [[nodiscard]] Result<SecretBytes> decrypt_auth_check(ByteView envelope) const;

 private:
  PasswordKey() = default;
  std::array<std::uint8_t, SIZE> key_{};
};

}  // namespace hushpost::crypto
