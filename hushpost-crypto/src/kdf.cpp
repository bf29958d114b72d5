// PasswordKey derivation with Argon2id: ours on processors with AVX-512 or AVX2, else
// libargon2.
#include "hushpost/kdf.hpp"

#include <cctype>

#include <argon2.h>
#include <openssl/crypto.h>

#include "argon2_params.hpp"
#include "argon2id.hpp"
#include "hushpost/base64.hpp"

namespace hushpost::crypto {

namespace {

// Turns a password and salt into a PasswordKey. Base64 input is decoded and passed to derive,
// which picks a thread count and calls derive_with_threads; that checks the cost parameters, runs
// the hash and turns a failure code into text. Existing key bytes can also be wrapped without
// hashing.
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
        // The cast to unsigned char matters because tolower is undefined for negative char values.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      }
      return text;
    }
  }
}

}  // namespace

Result<PasswordKey> PasswordKey::derive(ByteView password, ByteView salt, std::uint32_t m,
                                        std::uint32_t t, std::uint32_t p) {
  return derive_with_threads(password, salt, m, t, p, detail::default_argon2_threads());
}

// In Argon2 the lane count p changes the resulting key, while the number of threads affects only
// the speed.
Result<PasswordKey> PasswordKey::derive_with_threads(ByteView password, ByteView salt,
                                                     std::uint32_t m, std::uint32_t t,
                                                     std::uint32_t p, std::uint32_t threads) {
  // Checked before hashing, so rejected costs never reach the memory-heavy work.
  if (auto error = detail::check_argon2_params(m, t, p)) return tl::unexpected(std::move(*error));

  detail::Argon2Input input;
  input.password = password;
  input.salt = salt;
  input.m = m;
  input.t = t;
  input.p = p;
  input.threads = threads;
  PasswordKey key;
  // The hash goes straight into the key object, so on an error return the destructor wipes
  // whatever was written.
  const int rc = detail::argon2id_hash(detail::fastest_argon2_impl(), input, key.key_);
  if (rc != ARGON2_OK) return argon2_failed(argon2_reason(rc));
  return key;
}

Result<PasswordKey> PasswordKey::derive_from_b64(ByteView password, std::string_view salt_b64,
                                                 std::string_view params) {
  // The salt is decoded before the parameters are parsed, so if both are malformed the salt error
  // is reported.
  const std::optional<Bytes> salt = base64_decode(salt_b64);
  if (!salt) return tl::unexpected(std::string("invalid salt base64"));
  const Result<Argon2Params> parsed = parse_argon2_params(params);
  if (!parsed) return tl::unexpected(parsed.error());
  return derive(password, *salt, parsed->m, parsed->t, parsed->p);
}

// Copies the bytes; the caller's array remains the caller's to wipe.
PasswordKey PasswordKey::from_bytes(const std::array<std::uint8_t, SIZE>& bytes) {
  PasswordKey key;
  key.key_ = bytes;
  return key;
}

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away.
PasswordKey::~PasswordKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

}  // namespace hushpost::crypto
