// HMAC-SHA-256 and HKDF-SHA-256 on OpenSSL.
#include "hushpost/keyed_hash.hpp"

#include <array>
#include <new>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace hushpost::crypto {
namespace {

// Computes message tags, derives keys into SecretBytes and compares tags. The functions share no
// state: each builds its own OpenSSL inputs and wipes the key-derived bytes it held on the stack.
// Tag failures are thrown as std::bad_alloc, while derivation failures come back as text in a
// Result. Empty keys, messages, salts and infos are replaced by the address of a dummy byte with
// length zero, so OpenSSL gets a non-null pointer.
constexpr std::size_t SHA256_BLOCK = 64;

}  // namespace

Bytes hmac_sha256(ByteView key, ByteView message) {
  // HMAC hashes a key longer than the block size before use; doing it here keeps keys of
  // any length within the int length that HMAC() takes.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hashed_key{};
  static constexpr std::uint8_t NO_KEY = 0;
  const std::uint8_t* key_data = key.empty() ? &NO_KEY : key.data();
  std::size_t key_len = key.size();
  // A 64-byte key goes in as it is; a 65-byte key becomes its 32-byte digest, so key_len is at
  // most 64 at the cast to int.
  if (key_len > SHA256_BLOCK) {
    if (EVP_Digest(key.data(), key.size(), hashed_key.data(), nullptr, EVP_sha256(), nullptr) !=
        1) {
      throw std::bad_alloc();
    }
    key_data = hashed_key.data();
    key_len = hashed_key.size();
  }
  Bytes tag(HMAC_SHA256_LEN);
  unsigned int tag_len = 0;
  static constexpr std::uint8_t NO_MESSAGE = 0;
  // With a valid digest and in-range lengths HMAC() fails only when it cannot allocate.
  const bool made = HMAC(EVP_sha256(), key_data, static_cast<int>(key_len),
                         message.empty() ? &NO_MESSAGE : message.data(), message.size(), tag.data(),
                         &tag_len) != nullptr &&
                    tag_len == HMAC_SHA256_LEN;
  // Wiped before the check so that the throwing path clears the digest too.
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
  if (!made) throw std::bad_alloc();
  return tag;
}

Result<SecretBytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info,
                                std::size_t length) {
  if (length > HKDF_SHA256_MAX_LEN) {
    return tl::unexpected("hkdf: " + std::to_string(length) + " bytes asked, at most " +
                          std::to_string(HKDF_SHA256_MAX_LEN));
  }
  if (length == 0) return SecretBytes();
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm; freeing null does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return tl::unexpected(std::string("hkdf: not available"));
  // OpenSSL reads these through non-const pointers but does not write them.
  const auto param = [](const char* name, ByteView bytes) {
    // Static because the returned OSSL_PARAM keeps this address after the lambda ends.
    static std::uint8_t none = 0;
    return OSSL_PARAM_construct_octet_string(
        name, bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  };
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      param(OSSL_KDF_PARAM_KEY, input_key),
      param(OSSL_KDF_PARAM_SALT, salt),
      param(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, HKDF_SHA256_MAX_LEN> out{};
  const bool derived = EVP_KDF_derive(ctx, out.data(), length, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!derived) {
    OPENSSL_cleanse(out.data(), out.size());
    return tl::unexpected(std::string("hkdf: derivation failed"));
  }
  SecretBytes key(ByteView(out.data(), length));
  // The bytes past length are still zero from initialisation.
  OPENSSL_cleanse(out.data(), length);
  return key;
}

bool equal_tags(ByteView a, ByteView b) noexcept {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its running
  // time does not depend on where the tags differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hushpost::crypto
