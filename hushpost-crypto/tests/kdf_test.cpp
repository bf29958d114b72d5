// PasswordKey derivation: keys from the argon2 command-line tool, checks and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "hushpost/base64.hpp"
#include "hushpost/password_key.hpp"
#include "vectors.hpp"

namespace hushpost::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Checks that a password, a salt and three costs give the same key as an outside tool, and that
// bad input is refused with a fixed error in a fixed order. Derivation is entered with numeric
// costs, or with a base64 salt and a text such as "m=8,t=1,p=1"; the two must agree. Results are
// mostly compared as text, a key in hex or an error message, so one comparison covers success and
// failure.
std::uint32_t to_u32(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text));
}

// The "error: " prefix can never match a hex key, so an unexpected failure shows its own message
// in the comparison.
std::string key_hex(const Result<PasswordKey>& key) {
  return key ? to_hex(key->bytes()) : "error: " + key.error();
}

// Includes one derivation at the default cost (m=65536, t=3, p=4).
TEST(PasswordKeyDerive, MatchesTheArgon2CommandLineTool) {
  const auto cases = test::read_cases("argon2id.txt");
  ASSERT_GE(cases.size(), 5U);
  for (const auto& c : cases) {
    ASSERT_EQ(c.size(), 6U);
    const Bytes password = from_hex(c[0]);
    const Bytes salt = from_hex(c[1]);
    // Rebuilds the text form from the same columns, so both entry points are held to one expected
    // key.
    const std::string params = "m=" + c[2] + ",t=" + c[3] + ",p=" + c[4];
    SCOPED_TRACE(std::string(as_text(password)) + " / " + std::string(as_text(salt)) + " / " +
                 params);
    EXPECT_EQ(
        key_hex(PasswordKey::derive(password, salt, to_u32(c[2]), to_u32(c[3]), to_u32(c[4]))),
        c[5]);
    EXPECT_EQ(key_hex(PasswordKey::derive_from_b64(password, base64_encode(salt), params)), c[5]);
    // The bound keeps the default-cost case, m=65536, out of this extra derivation.
    if (to_u32(c[2]) <= 1024) {  // the lanes one after another give the same key
      EXPECT_EQ(key_hex(PasswordKey::derive_with_threads(password, salt, to_u32(c[2]), to_u32(c[3]),
                                                         to_u32(c[4]), 1)),
                c[5]);
    }
  }
}

TEST(PasswordKeyDerive, EveryInputChangesTheKey) {
  const ByteView password = as_bytes("password");
  const ByteView salt = as_bytes("somesalt");
  const std::string base = key_hex(PasswordKey::derive(password, salt, 64, 1, 2));
  // Repeating the same inputs must give the same key; otherwise the differences below would prove
  // nothing.
  EXPECT_EQ(key_hex(PasswordKey::derive(password, salt, 64, 1, 2)), base);
  EXPECT_NE(key_hex(PasswordKey::derive(password, as_bytes("somesalu"), 64, 1, 2)), base);
  EXPECT_NE(key_hex(PasswordKey::derive(password, as_bytes("somesalt!"), 64, 1, 2)), base);
  EXPECT_NE(key_hex(PasswordKey::derive(as_bytes("passwore"), salt, 64, 1, 2)), base);
  // With p=2, memory is used in multiples of 4 * 2 = 8 KiB, so 72 is the next larger area.
  EXPECT_NE(key_hex(PasswordKey::derive(password, salt, 72, 1, 2)), base);
  EXPECT_NE(key_hex(PasswordKey::derive(password, salt, 64, 2, 2)), base);
  EXPECT_NE(key_hex(PasswordKey::derive(password, salt, 64, 1, 1)), base);
}

TEST(PasswordKeyDerive, AcceptsAnEmptyPassword) {
  const Result<PasswordKey> a = PasswordKey::derive({}, as_bytes("somesalt"), 8, 1, 1);
  // Checked first because two equal errors would also compare equal in the next line.
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(key_hex(PasswordKey::derive({}, as_bytes("somesalt"), 8, 1, 1)), key_hex(a));
  EXPECT_NE(key_hex(PasswordKey::derive(as_bytes("x"), as_bytes("somesalt"), 8, 1, 1)), key_hex(a));
}

struct DeriveError {
  std::string_view salt;
  std::uint32_t m, t, p;
  std::string_view error;
};

// The cost triple is checked before anything reaches libargon2, whose own refusals follow.
TEST(PasswordKeyDerive, RefusesBadCostsAndSalts) {
  // Memory must be at least 8 * p, so m=16 with p=4 falls short of 32. With p=536870912 that
  // product is 2^32, which would wrap to 0 in 32 bits and let any m through. m=134217728 is
  // exactly 8 * 16777216, so that row passes the memory check and fails on threads. Rows with
  // several faults fix the order: memory comes before time, and both come before the salt, which
  // needs 8 bytes.
  const DeriveError cases[] = {
      {"somesalt", 16, 1, 4, "invalid argon2 params: memory cost is too small"},
      {"somesalt", 7, 0, 1, "invalid argon2 params: memory cost is too small"},
      {"somesalt", 4294967295U, 1, 536870912, "invalid argon2 params: memory cost is too small"},
      {"somesalt", 8, 0, 1, "invalid argon2 params: time cost is too small"},
      {"somesalt", 8, 1, 0, "invalid argon2 params: not enough threads"},
      {"somesalt", 134217728, 1, 16777216, "invalid argon2 params: too many threads"},
      {"short", 16, 0, 4, "invalid argon2 params: memory cost is too small"},
      {"", 8, 1, 1, "argon2 failed: salt is too short"},
      {"1234567", 8, 1, 1, "argon2 failed: salt is too short"},
  };
  for (const DeriveError& c : cases) {
    SCOPED_TRACE(std::string(c.salt) + " m=" + std::to_string(c.m) + " t=" + std::to_string(c.t) +
                 " p=" + std::to_string(c.p));
    const Result<PasswordKey> key =
        PasswordKey::derive(as_bytes("pw"), as_bytes(c.salt), c.m, c.t, c.p);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.error);
  }
}

// A lent work area is checked before use; the derivation in it is the same, and
// wiped before it returns (argon2id_test checks each implementation).
TEST(PasswordKeyDerive, TakesALentWorkAreaOfTheRightSize) {
  // The cost m counts KiB, so the default of 65536 needs 64 MiB.
  EXPECT_EQ(PasswordKey::work_area_size(Argon2Params{}), std::size_t{64} << 20);
  // 71 is rounded down to a multiple of 4 * p = 8, which gives 64 KiB.
  EXPECT_EQ(PasswordKey::work_area_size(Argon2Params{71, 1, 2}), 64U * 1024);
  // 8 KiB is below the minimum of 8 * 4 = 32, and costs that cannot be used give size 0.
  EXPECT_EQ(PasswordKey::work_area_size(Argon2Params{8, 1, 4}), 0U);

  const ByteView password = as_bytes("password");
  const ByteView salt = as_bytes("somesalt");
  const std::size_t size = PasswordKey::work_area_size(Argon2Params{64, 1, 2});
  struct alignas(PasswordKey::WORK_AREA_ALIGN) Area {
    // The spare bytes leave room for a span of full size that starts 8 bytes in, so the last check
    // fails on alignment and not on size.
    std::array<std::uint8_t, 64 * 1024 + PasswordKey::WORK_AREA_ALIGN> bytes;
  };
  const auto area = std::make_unique<Area>();
  // A non-zero fill shows that old contents do not affect the key, and that the zeros found
  // afterwards were really written.
  area->bytes.fill(0xA5);
  const std::span<std::uint8_t> lent = std::span(area->bytes).first(size);
  EXPECT_EQ(key_hex(PasswordKey::derive(password, salt, 64, 1, 2, lent)),
            key_hex(PasswordKey::derive(password, salt, 64, 1, 2)));
  EXPECT_TRUE(std::ranges::all_of(lent, [](std::uint8_t b) { return b == 0; }));

  EXPECT_EQ(key_hex(PasswordKey::derive(password, salt, 64, 1, 2, lent.first(size - 1))),
            "error: argon2 failed: work area too small");
  EXPECT_EQ(key_hex(PasswordKey::derive(password, salt, 64, 1, 2,
                                        std::span(area->bytes).subspan(8, size))),
            "error: argon2 failed: work area misaligned");
}

struct B64Case {
  std::string_view salt_b64;
  std::string_view params;
  std::string_view error;  // empty: derives
};

TEST(PasswordKeyDeriveFromB64, ChecksSaltThenParamsThenArgon2) {
  // "AAAA" decodes to 3 bytes, too few for argon2, while "AAAAAAAAAAA=" gives exactly the 8 it
  // needs. Rows with two faults show the order: the short salt with "x=abc" reports the parameter,
  // and "not base64!" with "garbage" reports the salt.
  const B64Case cases[] = {
      {"AAAA", "m=8,t=1,p=1", "argon2 failed: salt is too short"},
      {"", "m=8,t=1,p=1", "argon2 failed: salt is too short"},
      {"AAAAAAAAAAA=", "m=8,t=1,p=1", ""},
      // a 32-byte salt without its "=" and one in the URL-safe alphabet
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "m=8,t=1,p=1", "invalid salt base64"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "m=8,t=1,p=1", ""},
      {"_-8AAAAAAAA=", "m=8,t=1,p=1", "invalid salt base64"},
      {"+/8AAAAAAAA=", "m=8,t=1,p=1", ""},
      {"AAAAAAAAAAA= ", "m=8,t=1,p=1", "invalid salt base64"},
      {"AAAA", "x=abc", "non-numeric argon2 param"},
      {"AAAAAAAAAAA=", "m=16,p=4", "invalid argon2 params: memory cost is too small"},
      {"not base64!", "garbage", "invalid salt base64"},
  };
  for (const B64Case& c : cases) {
    SCOPED_TRACE(std::string(c.salt_b64) + " / " + std::string(c.params));
    const Result<PasswordKey> key =
        PasswordKey::derive_from_b64(as_bytes("pw"), c.salt_b64, c.params);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a derived
      // key.
      EXPECT_TRUE(key.has_value()) << key.error();
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), c.error);
    }
  }
}

TEST(PasswordKey, CopiesHoldTheSameBytes) {
  std::array<std::uint8_t, PasswordKey::SIZE> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  const PasswordKey key = PasswordKey::from_bytes(raw);
  const PasswordKey copy = key;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(std::ranges::equal(copy.bytes(), raw));
  // Copying must leave the original's bytes intact too.
  EXPECT_TRUE(std::ranges::equal(key.bytes(), raw));
}

}  // namespace
}  // namespace hushpost::crypto
