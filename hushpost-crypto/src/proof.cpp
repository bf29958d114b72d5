// The download proof: HMAC-SHA-256 (OpenSSL) of the challenge nonce.
#include "hushpost/proof.hpp"

#include <array>
#include <new>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace hushpost::crypto {

namespace {
constexpr std::size_t SHA256_BLOCK = 64;
}  // namespace

Bytes compute_download_proof(ByteView key, ByteView message) {
  // HMAC hashes a key longer than the block size before use; doing it here keeps keys of
  // any length within the int length that HMAC() takes.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hashed_key{};
  static constexpr std::uint8_t NO_KEY = 0;
  const std::uint8_t* key_data = key.empty() ? &NO_KEY : key.data();
  std::size_t key_len = key.size();
  if (key_len > SHA256_BLOCK) {
    if (EVP_Digest(key.data(), key.size(), hashed_key.data(), nullptr, EVP_sha256(), nullptr) !=
        1) {
      throw std::bad_alloc();
    }
    key_data = hashed_key.data();
    key_len = hashed_key.size();
  }
  Bytes proof(PROOF_LEN);
  unsigned int proof_len = 0;
  // With a valid digest and in-range lengths HMAC() fails only when it cannot allocate.
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key_len), message.data(), message.size(),
           proof.data(), &proof_len) == nullptr ||
      proof_len != PROOF_LEN) {
    throw std::bad_alloc();
  }
  OPENSSL_cleanse(hashed_key.data(), hashed_key.size());
  return proof;
}

}  // namespace hushpost::crypto
