// Expiry parsing: the number, then a one-letter unit found by the Unicode Alphabetic property.
#include "common/expiry.hpp"

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace hushpost {
namespace {

// Byte offset of the first code point with the Alphabetic property, if any.
std::optional<std::size_t> first_alphabetic(std::string_view text) {
  std::optional<std::size_t> found;
  // Returning false once an offset is stored ends the walk, so a later letter cannot overwrite it.
  // A negative c is no code point and is passed over.
  for_each_code_point(text, [&](UChar32 c, std::size_t offset, std::size_t) {
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) found = offset;
    return !found;
  });
  return found;
}

// An unsigned 64-bit decimal: an optional single "+", then ASCII digits only.
Result<std::uint64_t> read_u64(std::string_view digits) {
  if (digits.empty()) return fail("cannot parse integer from empty string");
  // Just one sign is dropped: "+5" reads as 5, while "+" alone and "++5" both end as an invalid
  // digit.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes; a 6 fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Matches the whole rest of the text, case included, so "H", "hours" and "h30m" have no factor.
std::optional<std::uint64_t> unit_factor(std::string_view unit) {
  if (unit == "s") return 1;
  if (unit == "m") return 60;
  if (unit == "h") return 3600;
  if (unit == "d") return 86400;
  return std::nullopt;
}

}  // namespace

// Splits at the first letter: "24h" becomes "24" and "h", then 24 * 3600 = 86400. The number is
// judged before the unit, so "h" alone fails for its empty number, and "24 h" for the space left
// in "24 ".
Result<std::uint64_t> parse_expiry(std::string_view text) {
  const auto split = first_alphabetic(text);
  if (!split) return fail("expiry must include a unit: s, m, h, or d (e.g. 24h)");
  const std::string_view number = text.substr(0, *split);
  const std::string_view unit = text.substr(*split);

  auto count = read_u64(number);
  if (!count) return fail(std::move(count.error()).context("invalid number in expiry"));

  const auto factor = unit_factor(unit);
  if (!factor) {
    return fail("unknown expiry unit '" + std::string(unit) + "' \u2014 use s, m, h, or d");
  }
  // Dividing the limit avoids overflowing the product; the factor is at least 1, so the division
  // is defined.
  if (*count > std::numeric_limits<std::uint64_t>::max() / *factor) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *count * *factor;
}

Result<std::uint64_t> parse_capped_expiry(std::string_view text) {
  auto seconds = parse_expiry(text);
  // The cap itself passes: "7d" is 604800 and is accepted, "604801s" is not. A parse error skips
  // this test and is returned unchanged.
  if (seconds && *seconds > MAX_EXPIRY_SECS) {
    return fail("expiry exceeds the 7-day cap the server enforces");
  }
  return seconds;
}

namespace {

// The last second that still has a four-digit year: 9999-12-31 23:59:59 UTC.
constexpr std::int64_t LAST_CALENDAR_SECOND = 253402300799;

}  // namespace

std::string expiry_text(std::int64_t expires_at_unix) {
  if (expires_at_unix <= 0) return "the drop's expiry";
  if (expires_at_unix > LAST_CALENDAR_SECOND) return "unix " + std::to_string(expires_at_unix);
  const auto seconds = static_cast<std::time_t>(expires_at_unix);
  std::tm utc{};
  char text[64];
  // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the raw
  // number is shown instead.
  if (gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0) {
    return "unix " + std::to_string(expires_at_unix);
  }
  return text;
}

std::uint64_t now_unix() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Without the clamp, a negative count would convert to a huge unsigned time.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace hushpost
