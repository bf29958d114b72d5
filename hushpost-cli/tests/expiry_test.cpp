// Expiry texts: accepted values, every error with its cause, and the seven-day cap.
#include "common/expiry.hpp"

#include <gtest/gtest.h>

namespace hushpost {
namespace {

// The parser itself has no seven-day limit: "8d" gives 8 * 86400 = 691200, and the largest 64-bit
// value passes with the unit s. Leading zeros and one plus sign are accepted.
TEST(ParseExpiry, AcceptedTexts) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"24h", 86400},   {"30m", 1800},     {"7d", 604800},     {"168h", 604800},
      {"10080m", 604800}, {"604800s", 604800}, {"0s", 0},       {"0d", 0},
      {"007h", 25200},  {"+5m", 300},      {"8d", 691200},     {"18446744073709551615s", UINT64_MAX},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    const auto result = parse_expiry(text);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, seconds);
  }
}

// The unit is everything from the first letter on, so "1h30m" has the number 1 and the unit
// "h30m". Text with no letter at all gets the missing-unit error even when its number is malformed
// too, as in "+-5 .". Number errors carry the reason as an inner cause; unit errors stand alone.
TEST(ParseExpiry, Errors) {
  struct Case {
    const char* text;
    std::vector<std::string> chain;
  };
  const std::string no_unit = "expiry must include a unit: s, m, h, or d (e.g. 24h)";
  const std::string bad_number = "invalid number in expiry";
  const Case cases[] = {
      {"24", {no_unit}},
      {"", {no_unit}},
      {"+-5 .", {no_unit}},
      {"\u0663\u0664", {no_unit}},  // Arabic-Indic digits are not letters
      {"h", {bad_number, "cannot parse integer from empty string"}},
      {"-5m", {bad_number, "invalid digit found in string"}},
      {"1.5h", {bad_number, "invalid digit found in string"}},
      {" 5h", {bad_number, "invalid digit found in string"}},
      {"5 h", {bad_number, "invalid digit found in string"}},
      {"+h", {bad_number, "invalid digit found in string"}},
      {"++5h", {bad_number, "invalid digit found in string"}},
      {"18446744073709551616s", {bad_number, "number too large to fit in target type"}},
      {"24H", {"unknown expiry unit 'H' \u2014 use s, m, h, or d"}},
      {"5ms", {"unknown expiry unit 'ms' \u2014 use s, m, h, or d"}},
      {"1h30m", {"unknown expiry unit 'h30m' \u2014 use s, m, h, or d"}},
      {"5hr", {"unknown expiry unit 'hr' \u2014 use s, m, h, or d"}},
      {"5\u0434", {"unknown expiry unit '\u0434' \u2014 use s, m, h, or d"}},  // Cyrillic letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_expiry(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
  }
}

TEST(ParseCappedExpiry, SevenDaysIsTheLimit) {
  const std::string cap = "expiry exceeds the 7-day cap the server enforces";
  for (const char* accepted : {"7d", "604800s", "0s", "24h"}) {
    SCOPED_TRACE(accepted);
    EXPECT_TRUE(parse_capped_expiry(accepted));
  }
  // The last two overflow 64 bits once multiplied by their unit and must still report the cap.
  // 213503982334602 days would wrap round to 61184 seconds, about 17 hours, and pass as a short
  // expiry if the product were not checked.
  for (const char* refused : {"604801s", "8d", "169h", "213503982334602d", "18446744073709551615m"}) {
    SCOPED_TRACE(refused);
    const auto result = parse_capped_expiry(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{cap});
  }
  // Errors of the parser pass through unchanged.
  EXPECT_EQ(parse_capped_expiry("1.5h").error().chain().front(), "invalid number in expiry");
}

// The clock is read first through time(), so now_unix() may not be earlier. The two seconds of
// slack allow for a tick between the two reads; the test relies on the clock not being set back
// meanwhile.
TEST(NowUnix, ReadsTheWallClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const auto now = now_unix();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace hushpost
