// The Argon2 parameter string: grammar, defaults, Unicode white space, validation order.
#include <gtest/gtest.h>

#include "hushpost/kdf.hpp"

namespace hushpost::crypto {
namespace {

constexpr std::string_view MEMORY = "invalid argon2 params: memory cost is too small";
constexpr std::string_view TIME = "invalid argon2 params: time cost is too small";
constexpr std::string_view FEW_THREADS = "invalid argon2 params: not enough threads";
constexpr std::string_view MANY_THREADS = "invalid argon2 params: too many threads";
constexpr std::string_view MALFORMED = "malformed argon2 params";
constexpr std::string_view NON_NUMERIC = "non-numeric argon2 param";

struct ParseCase {
  std::string_view text;
  Argon2Params expected;
};

TEST(ParseArgon2Params, AcceptedStrings) {
  const ParseCase cases[] = {
      {"m=65536,t=3,p=4", {65536, 3, 4}},
      {"", {65536, 3, 4}},
      {" , ,\t,", {65536, 3, 4}},
      {" m = 1024 , t = 1 , p = 1 ,", {1024, 1, 1}},
      {"p=1,t=1,m=1024", {1024, 1, 1}},
      {"m=65536,m=1024", {1024, 3, 4}},
      {"x=5,m=2048", {2048, 3, 4}},
      {"M=1024", {65536, 3, 4}},
      {"mm=1024,=5,m =2048", {2048, 3, 4}},
      {"m=+1024", {1024, 3, 4}},
      {"m=0004096", {4096, 3, 4}},
      {"t=4294967295", {65536, 4294967295U, 4}},
      {"m=4294967295,p=16777215", {4294967295U, 3, 16777215}},
      {"m=32,p=4", {32, 3, 4}},
      {"m=8,p=1", {8, 3, 1}},
      {"m=134217720,p=16777215", {134217720, 3, 16777215}},
      {",,m=2048,,", {2048, 3, 4}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Argon2Params> parsed = parse_argon2_params(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(ParseArgon2Params, RefusedStrings) {
  const ErrorCase cases[] = {
      {"m", MALFORMED},
      {"m:1024", MALFORMED},
      {"t=3,p", MALFORMED},
      {"m,x=abc", MALFORMED},  // pieces are handled in order
      {"x=abc,m", NON_NUMERIC},
      {"x=abc", NON_NUMERIC},  // checked although the key is ignored
      {"m=1=2", NON_NUMERIC},
      {"m=-1", NON_NUMERIC},
      {"m=+", NON_NUMERIC},
      {"m=++5", NON_NUMERIC},
      {"m=", NON_NUMERIC},
      {"m= ", NON_NUMERIC},
      {"m=1 024", NON_NUMERIC},
      {"m=4294967296", NON_NUMERIC},
      {"m=99999999999999999999", NON_NUMERIC},
      {"m=0x10", NON_NUMERIC},
      {"m=1e3", NON_NUMERIC},
      {"m=\xEF\xBC\x91", NON_NUMERIC},  // a full-width digit is not an ASCII digit
      {"m=16,p=4", MEMORY},
      {"m=7,t=0", MEMORY},  // memory is checked first
      {"m=0,t=0,p=0", MEMORY},
      {"m=7,p=0", MEMORY},
      {"m=31,p=4", MEMORY},
      {"t=0", TIME},
      {"t=0,p=0", TIME},
      {"p=0", FEW_THREADS},
      {"m=134217728,p=16777216", MANY_THREADS},
      // 8 * p needs more than 32 bits here; a wrapped product would let this pass.
      {"m=4294967295,p=536870912", MEMORY},
      {"m=4294967295,p=4294967295", MEMORY},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Argon2Params> parsed = parse_argon2_params(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Every character with the White_Space property is trimmed around keys, "=", values and
// commas; look-alikes without the property are not.
TEST(ParseArgon2Params, TrimsUnicodeWhiteSpace) {
  const std::string_view white_space[] = {
      "\t",           "\n",           "\v",           "\f", "\r", " ",
      "\xC2\x85",                                      // U+0085
      "\xC2\xA0",                                      // U+00A0
      "\xE1\x9A\x80",                                  // U+1680
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",  // U+2000, U+2005, U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9",                  // U+2028, U+2029
      "\xE2\x80\xAF", "\xE2\x81\x9F",                  // U+202F, U+205F
      "\xE3\x80\x80",                                  // U+3000
  };
  for (std::string_view ws : white_space) {
    const std::string w(ws);
    const std::string text = w + "m" + w + "=" + w + "1024" + w + "," + w + w + "t" + w + "=" + w +
                             "1" + w + "," + w + "p" + "=" + "1" + w + "," + w;
    SCOPED_TRACE(testing::PrintToString(text));
    const Result<Argon2Params> parsed = parse_argon2_params(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, (Argon2Params{1024, 1, 1}));
  }

  const std::string_view not_white_space[] = {
      "\xE2\x80\x8B",  // U+200B zero width space
      "\xE1\xA0\x8E",  // U+180E Mongolian vowel separator
      "\xEF\xBB\xBF",  // U+FEFF
      "\xC2\xA1",      // U+00A1, shares the lead byte with U+00A0
      "\xE2\x80\x8B\xE2\x80\x80",
  };
  for (std::string_view other : not_white_space) {
    const std::string text = "m=1024" + std::string(other);
    SCOPED_TRACE(testing::PrintToString(text));
    const Result<Argon2Params> parsed = parse_argon2_params(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), NON_NUMERIC);
  }
  // A key padded with a non-white-space character is another key and is ignored.
  EXPECT_EQ(parse_argon2_params("\xE2\x80\x8Bm=1024"), (Argon2Params{65536, 3, 4}));
}

TEST(FormatArgon2Params, WritesPlainDecimalsAndParsesBack) {
  EXPECT_EQ(format_argon2_params(Argon2Params{}), "m=65536,t=3,p=4");
  const Argon2Params cases[] = {{8, 1, 1}, {4294967295U, 4294967295U, 16777215}, {1024, 2, 3}};
  for (const Argon2Params& p : cases) {
    const std::string text = format_argon2_params(p);
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_argon2_params(text), p);
  }
  EXPECT_EQ(format_argon2_params({4294967295U, 4294967295U, 16777215}),
            "m=4294967295,t=4294967295,p=16777215");
}

}  // namespace
}  // namespace hushpost::crypto
