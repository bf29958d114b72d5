// Strict standard Base64: RFC 4648 vectors, round trips and refused encodings.
#include <gtest/gtest.h>

#include "hushpost/base64.hpp"
#include "hushpost/random.hpp"

namespace hushpost::crypto {
namespace {

std::string decoded_text(std::string_view b64) {
  const std::optional<Bytes> bytes = base64_decode(b64);
  return bytes ? std::string(as_text(*bytes)) : std::string("<invalid>");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(decoded_text(encoded), plain);
  }
}

TEST(Base64, UsesTheStandardAlphabet) {
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  for (std::size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    const Bytes data = *random_bytes(n);
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), data);
  }
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesNonCanonicalText) {
  const std::string_view cases[] = {
      "Zg",                          // padding missing
      "Zg=",                         // padding cut short
      "Zm9vYg",                      //
      "Zh==",                        // unused trailing bits not zero
      "Zm9=",                        // the same with one "="
      "Z===",                        // a lone character carries no whole byte
      "====",                        // padding only
      "=Zm9",                        // padding first
      "Zg==Zg==",                    // padding inside the text
      "Zm9v=",                       // padding after a complete group
      "Zm9vYg===",                   // too much padding
      "Zm-v",                        // URL-safe alphabet
      "Zm_v",                        //
      "Zm9 v",                       // blank
      " Zm9v",                       //
      "Zm9v\n",                      // line break
      "Zm9v\r\nYmFy",                //
      "Zm9v\t",                      // tab
      "Zm.v",                        // other punctuation
      std::string_view("Zm9\0", 4),  // NUL
      "Zm9\xC3\xA9",                 // non-ASCII
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(base64_decode(text).has_value());
  }
}

}  // namespace
}  // namespace hushpost::crypto
