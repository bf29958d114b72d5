// PasswordKey: derivation with Argon2id (ours on processors with AVX-512 or AVX2, else
// libargon2), and sealing and opening under the AAD of each kind of item.
#include "hushpost/password_key.hpp"

#include <cctype>

#include <argon2.h>
#include <openssl/crypto.h>

#include "argon2_params.hpp"
#include "argon2id.hpp"
#include "hushpost/base64.hpp"

namespace hushpost::crypto {

namespace {

// Turns a password into a key, then uses that key to seal and open chunks, metadata and auth
// checks. Text inputs are decoded by derive_from_b64 and passed to derive, which supplies the
// default thread count and goes on to derive_with_threads, where the parameters and a lent work
// area are checked before hashing. The sealing and opening methods leave the key unchanged and
// hand it on with associated data for the kind of item; for chunks that data is built from the
// drop key and index. Opening therefore needs the same associated data as sealing. Failures return
// as text in a Result.
tl::unexpected<std::string> argon2_failed(std::string_view reason) {
  return tl::unexpected("argon2 failed: " + std::string(reason));
}

// libargon2's own messages, in the lower-case style of the rest of the library.
std::string argon2_reason(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    default: {
      std::string text = argon2_error_message(code);
      if (!text.empty()) {
        // std::tolower is undefined for negative values other than EOF, hence the cast through
        // unsigned char. "Memory allocation error" becomes "memory allocation error".
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      }
      return text;
    }
  }
}

}  // namespace

Result<PasswordKey> PasswordKey::derive(ByteView password, ByteView salt, std::uint32_t m,
                                        std::uint32_t t, std::uint32_t p,
                                        std::span<std::uint8_t> work_area) {
  return derive_with_threads(password, salt, m, t, p, detail::default_argon2_threads(), work_area);
}

Result<PasswordKey> PasswordKey::derive_with_threads(ByteView password, ByteView salt,
                                                     std::uint32_t m, std::uint32_t t,
                                                     std::uint32_t p, std::uint32_t threads,
                                                     std::span<std::uint8_t> work_area) {
  // Must come before the size check: work_area_size gives 0 for refused parameters, and an area of
  // any size would then pass.
  if (auto error = detail::check_argon2_params(m, t, p)) return tl::unexpected(std::move(*error));
  // An empty span means that no area was lent, so neither size nor alignment is checked.
  if (!work_area.empty()) {
    if (work_area.size() < work_area_size(Argon2Params{m, t, p})) {
      return argon2_failed("work area too small");
    }
    if (reinterpret_cast<std::uintptr_t>(work_area.data()) % WORK_AREA_ALIGN != 0) {
      return argon2_failed("work area misaligned");
    }
  }

  detail::Argon2Input input;
  input.password = password;
  input.salt = salt;
  input.m = m;
  input.t = t;
  input.p = p;
  input.threads = threads;
  input.area = work_area;
  PasswordKey key;
  // The hash is written straight into the key's own storage; if it fails, the destructor of the
  // local key wipes whatever was put there.
  const int rc = detail::argon2id_hash(detail::fastest_argon2_impl(), input, key.key_);
  if (rc != ARGON2_OK) return argon2_failed(argon2_reason(rc));
  return key;
}

Result<PasswordKey> PasswordKey::derive_from_b64(ByteView password, std::string_view salt_b64,
                                                 std::string_view params,
                                                 std::span<std::uint8_t> work_area) {
  // The salt is decoded before the parameters are parsed, so when both are bad the caller gets the
  // salt error.
  const std::optional<Bytes> salt = base64_decode(salt_b64);
  if (!salt) return tl::unexpected(std::string("invalid salt base64"));
  const Result<Argon2Params> parsed = parse_argon2_params(params);
  if (!parsed) return tl::unexpected(parsed.error());
  return derive(password, *salt, parsed->m, parsed->t, parsed->p, work_area);
}

// Gives 0 for parameters that derivation would refuse. Otherwise the size follows m rounded down
// to a multiple of 4 * p: m=34 and p=4 give 32 blocks of 1 KiB, or 32768 bytes.
std::size_t PasswordKey::work_area_size(const Argon2Params& params) noexcept {
  if (detail::check_argon2_params(params.m, params.t, params.p)) return 0;
  return detail::argon2_area_size(params.m, params.p);
}

PasswordKey PasswordKey::from_bytes(const std::array<std::uint8_t, SIZE>& bytes) {
  PasswordKey key;
  key.key_ = bytes;
  return key;
}

PasswordKey::~PasswordKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The kinds of item differ only in the associated data they are sealed under.

Result<Bytes> PasswordKey::encrypt_chunk(std::string_view drop_key, std::uint32_t index,
                                         ByteView plaintext) const {
  return seal_with_aad(bytes(), as_bytes(chunk_aad(drop_key, index)), plaintext);
}

// The caller must already have put the plaintext at offset NONCE_LEN; its length is not passed but
// follows from the envelope's size. Sealing overwrites it.
Result<void> PasswordKey::encrypt_chunk_in_place(std::string_view drop_key, std::uint32_t index,
                                                 std::span<std::uint8_t> envelope) const {
  // Guards the unsigned subtraction below, which would wrap for a shorter span. Exactly
  // ENVELOPE_OVERHEAD bytes are accepted and mean an empty plaintext.
  if (envelope.size() < ENVELOPE_OVERHEAD) {
    return tl::unexpected(std::string("output buffer has the wrong size"));
  }
  // The cipher reads each block before it writes it back, so plaintext and ciphertext may
  // share their place.
  const ByteView plaintext(envelope.data() + NONCE_LEN, envelope.size() - ENVELOPE_OVERHEAD);
  return seal_with_aad_into(bytes(), as_bytes(chunk_aad(drop_key, index)), plaintext, envelope);
}

Result<Bytes> PasswordKey::decrypt_chunk(std::string_view drop_key, std::uint32_t index,
                                         ByteView envelope) const {
  return open_with_aad(bytes(), as_bytes(chunk_aad(drop_key, index)), envelope);
}

Result<EnvelopeOpener> PasswordKey::chunk_opener(std::string_view drop_key, std::uint32_t index,
                                                 Bytes& out) const {
  return EnvelopeOpener::start(bytes(), chunk_aad(drop_key, index), out);
}

Result<Bytes> PasswordKey::encrypt_metadata(ByteView plaintext) const {
  return seal_with_aad(bytes(), as_bytes(METADATA_AAD), plaintext);
}

Result<Bytes> PasswordKey::decrypt_metadata(ByteView envelope) const {
  return open_with_aad(bytes(), as_bytes(METADATA_AAD), envelope);
}

Result<Bytes> PasswordKey::encrypt_auth_check(ByteView check) const {
  return seal_with_aad(bytes(), as_bytes(AUTH_CHECK_AAD), check);
}

Result<SecretBytes> PasswordKey::decrypt_auth_check(ByteView envelope) const {
  Result<Bytes> opened = open_with_aad(bytes(), as_bytes(AUTH_CHECK_AAD), envelope);
  if (!opened) return tl::unexpected(opened.error());
  // SecretBytes copies the bytes, so the opened buffer still holds the check and has to be wiped
  // separately.
  SecretBytes check(*opened);
  OPENSSL_cleanse(opened->data(), opened->size());
  return check;
}

}  // namespace hushpost::crypto
