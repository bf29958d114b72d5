// The download proof: RFC 4231 HMAC-SHA-256 cases and the properties callers rely on.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "hushpost/base64.hpp"
#include "hushpost/proof.hpp"
#include "vectors.hpp"

namespace hushpost::crypto {
namespace {

using test::from_hex;
using test::to_hex;

TEST(DownloadProof, Rfc4231Cases) {
  const auto cases = test::read_cases("hmac_sha256_rfc4231.txt");
  ASSERT_EQ(cases.size(), 7U);
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 4231 case " + c.at(0));
    const Bytes proof = compute_download_proof(from_hex(c.at(1)), from_hex(c.at(2)));
    ASSERT_EQ(proof.size(), PROOF_LEN);
    // Case 5 publishes a truncated tag; the proof itself is never truncated.
    EXPECT_EQ(to_hex(proof).substr(0, c.at(3).size()), c.at(3));
  }
}

TEST(DownloadProof, EmptyInputs) {
  // HMAC-SHA-256 with an empty key over the empty message.
  EXPECT_EQ(to_hex(compute_download_proof({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  const Bytes check(32, 0x42);
  EXPECT_EQ(compute_download_proof(check, {}).size(), PROOF_LEN);
  EXPECT_NE(compute_download_proof(check, {}), compute_download_proof({}, {}));
}

TEST(DownloadProof, DependsOnBothInputsInOrder) {
  const Bytes check = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes nonce = from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const Bytes proof = compute_download_proof(check, nonce);
  EXPECT_EQ(compute_download_proof(check, nonce), proof);
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 1;
  Bytes other_check = check;
  other_check[31] ^= 1;
  EXPECT_NE(compute_download_proof(check, other_nonce), proof);
  EXPECT_NE(compute_download_proof(other_check, nonce), proof);
  EXPECT_NE(compute_download_proof(nonce, check), proof);

  const std::string b64 = base64_encode(proof);
  EXPECT_EQ(b64.size(), 44U);
  EXPECT_EQ(b64.back(), '=');
  EXPECT_NE(b64[42], '=');
}

// Keys past the 64-byte block are hashed first; the result must not depend on how long
// the key is beyond that (RFC 4231 cases 6 and 7 cover 131 bytes).
TEST(DownloadProof, LongKeysEqualTheirHash) {
  const Bytes long_key(1000, 0x5c);
  const Bytes nonce = from_hex("00ff");
  Bytes hashed(32);
  unsigned int len = 0;
  ASSERT_EQ(
      EVP_Digest(long_key.data(), long_key.size(), hashed.data(), &len, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(compute_download_proof(long_key, nonce), compute_download_proof(hashed, nonce));
}

}  // namespace
}  // namespace hushpost::crypto
