// Keyed hashing: HMAC-SHA-256 against RFC 4231, HKDF-SHA-256 against RFC 5869, and the
// properties the callers rely on (lengths, limits, one purpose per info).
#include <gtest/gtest.h>

#include <string>

#include "hushpost/keyed_hash.hpp"
#include "vectors.hpp"

namespace hushpost::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Checks HMAC-SHA-256 and HKDF-SHA-256 against published vectors, then the rules for output
// length, separation by info and tag comparison. Vector rows are read by column position as hex,
// and their exact count is asserted so that a shortened file cannot pass unnoticed.
TEST(KeyedHash, HmacRfc4231Cases) {
  const auto cases = test::read_cases("hmac_sha256_rfc4231.txt");
  ASSERT_EQ(cases.size(), 7U);
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 4231 case " + c.at(0));
    const Bytes tag = hmac_sha256(from_hex(c.at(1)), from_hex(c.at(2)));
    ASSERT_EQ(tag.size(), HMAC_SHA256_LEN);
    // Case 5 publishes a truncated tag.
    EXPECT_EQ(to_hex(tag).substr(0, c.at(3).size()), c.at(3));
  }
}

TEST(KeyedHash, HkdfRfc5869Cases) {
  const auto cases = test::read_cases("hkdf_sha256_rfc5869.txt");
  ASSERT_EQ(cases.size(), 3U);
  for (const auto& c : cases) {
    SCOPED_TRACE("RFC 5869 case " + c.at(0));
    const auto okm =
        hkdf_sha256(from_hex(c.at(1)), from_hex(c.at(2)), from_hex(c.at(3)), std::stoul(c.at(4)));
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(to_hex(okm->view()), c.at(5));
  }
}

TEST(KeyedHash, HkdfLengthsAndPurposes) {
  const Bytes secret = from_hex("00112233445566778899");
  // The view does not own its bytes; the string literals passed below live for the whole program.
  const auto as_bytes = [](std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  const auto a = hkdf_sha256(secret, {}, as_bytes("purpose a"), 32);
  const auto b = hkdf_sha256(secret, {}, as_bytes("purpose b"), 32);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(equal_tags(a->view(), b->view()));
  // A shorter output is a prefix of a longer one under the same inputs.
  const auto longer = hkdf_sha256(secret, {}, as_bytes("purpose a"), 64);
  ASSERT_TRUE(longer);
  // HKDF builds its output in 32-byte blocks, each depending only on earlier ones, so asking for
  // more never changes the start. Two lengths under one info are therefore not independent keys.
  EXPECT_TRUE(equal_tags(a->view(), longer->view().first(32)));

  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, HKDF_SHA256_MAX_LEN}) {
    SCOPED_TRACE(length);
    const auto okm = hkdf_sha256(secret, {}, {}, length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(okm->size(), length);
  }
  // HKDF numbers its blocks with one byte, which limits the output to 255 * 32 = 8160 bytes.
  EXPECT_FALSE(hkdf_sha256(secret, {}, {}, HKDF_SHA256_MAX_LEN + 1));
}

TEST(KeyedHash, TagsCompareByContent) {
  const Bytes tag = hmac_sha256(from_hex("01"), from_hex("02"));
  Bytes other = tag;
  EXPECT_TRUE(equal_tags(tag, other));
  for (std::size_t i = 0; i < other.size(); ++i) {
    // One byte is changed and then restored, so each position is tested alone and a comparison
    // that skipped a byte would fail.
    other[i] ^= 0x80;
    EXPECT_FALSE(equal_tags(tag, other)) << i;
    other[i] ^= 0x80;
  }
  // A matching prefix is not enough: tags of different lengths are unequal.
  EXPECT_FALSE(equal_tags(tag, ByteView(tag).first(31)));
  EXPECT_TRUE(equal_tags({}, {}));
}

}  // namespace
}  // namespace hushpost::crypto
