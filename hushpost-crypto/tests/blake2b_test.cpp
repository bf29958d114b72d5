// BLAKE2b against OpenSSL's 64-byte digest, whole and fed in pieces across the 128-byte
// block boundaries. Shorter digests and H' are checked through Argon2id (argon2id_test).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>

#include "blake2b.hpp"
#include "vectors.hpp"

namespace hushpost::crypto::detail {
namespace {

using test::to_hex;

// EVP_Digest returns 1 on success and writes the digest length into size. A failed call gives back
// a sentence, which can't equal any hex digest, so the comparison fails instead of passing
// unnoticed.
std::string openssl_blake2b512(ByteView data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) {
    return "EVP_Digest failed";
  }
  return to_hex(ByteView(digest.data(), size));
}

// The piece must be at least 1, or the offset would stand still. Empty data skips the loop, so
// final then runs with no update before it.
std::string ours(ByteView data, std::size_t piece) {
  Blake2b h(Blake2b::MAX_DIGEST);
  for (std::size_t offset = 0; offset < data.size(); offset += piece) {
    h.update(data.subspan(offset, std::min(piece, data.size() - offset)));
  }
  std::array<std::uint8_t, 64> digest{};
  h.final(digest);
  return to_hex(digest);
}

TEST(Blake2b, AbcHasTheKnownDigest) {
  EXPECT_EQ(ours(as_bytes("abc"), 3),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2b, MatchesOpenSslWholeAndInPieces) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (std::size_t size : {0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 1000, 4096}) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string expected = openssl_blake2b512(data);
    // The last entry feeds the input in a single update; max keeps it at 1 for size 0. With 257
    // bytes, pieces of 129 give updates of 129 and 128 bytes.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{128}, std::size_t{129},
                              std::max<std::size_t>(size, 1)}) {
      SCOPED_TRACE("size " + std::to_string(size) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(ours(data, piece), expected);
    }
  }
}

}  // namespace
}  // namespace hushpost::crypto::detail
