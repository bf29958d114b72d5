// PasswordKey: the Argon2id key of a drop, and the sealing and opening of its items.
// Thread safety: derivations are reentrant; a PasswordKey is immutable once derived, so
// any number of threads may seal and open with one key at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hushpost/bytes.hpp"
#include "hushpost/envelope.hpp"
#include "hushpost/kdf.hpp"

namespace hushpost::crypto {

// The 32-byte Argon2id output that seals and opens every item of a drop.
// Copyable; the bytes are wiped when a copy is released.
class PasswordKey {
 public:
  static constexpr std::size_t SIZE = 32;
  // What a lent work area must be aligned to.
  static constexpr std::size_t WORK_AREA_ALIGN = 64;

  // The derivation's work area: by default mapped for the call and unmapped before it
  // returns. A caller that wants to reuse that memory (it is warm: every page has been
  // touched) lends `work_area` instead, at least work_area_size bytes aligned to
  // WORK_AREA_ALIGN; the derivation wipes what it wrote there before it returns, on every
  // path, and keeps nothing of it. A lent area too small or misaligned is refused
  // ("argon2 failed: work area too small" or "... misaligned").
  [[nodiscard]] static Result<PasswordKey> derive(ByteView password, ByteView salt, std::uint32_t m,
                                                  std::uint32_t t, std::uint32_t p,
                                                  std::span<std::uint8_t> work_area = {});
  [[nodiscard]] static Result<PasswordKey> derive_from_b64(ByteView password,
                                                           std::string_view salt_b64,
                                                           std::string_view params,
                                                           std::span<std::uint8_t> work_area = {});

  // derive with the lanes computed on at most `threads` threads (at least 1); the key is
  // the same for any count. derive itself uses one thread per processor, up to a cap
  // (lanes take turns on a thread), and the AVX-512 or AVX2 block fill where the
  // processor has it.
  [[nodiscard]] static Result<PasswordKey> derive_with_threads(
      ByteView password, ByteView salt, std::uint32_t m, std::uint32_t t, std::uint32_t p,
      std::uint32_t threads, std::span<std::uint8_t> work_area = {});

  // The bytes a derivation at `params` works in: m KiB rounded down to a multiple of
  // 4 * p KiB (64 MiB at the default cost); 0 for a triple that would be refused.
  [[nodiscard]] static std::size_t work_area_size(const Argon2Params& params) noexcept;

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
  // Sealing in place, for a buffer reused across chunks: `envelope` holds the plaintext
  // after its first 12 bytes and is 28 bytes longer than it; it becomes the envelope.
  [[nodiscard]] Result<void> encrypt_chunk_in_place(std::string_view drop_key, std::uint32_t index,
                                                    std::span<std::uint8_t> envelope) const;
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
