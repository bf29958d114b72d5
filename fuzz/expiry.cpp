// The expiry parser against a plain model of its ASCII form: an optional "+", decimal
// digits that fit in 64 bits, one of s, m, h, d. Such a text must be accepted with its
// seconds (the largest value when they overflow), and nothing else may be accepted. The
// capped parser agrees with it below the cap and refuses above it.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/expiry.hpp"
#include "fuzz_check.hpp"

namespace {

std::optional<std::uint64_t> model_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t factor = 0;
  switch (text.back()) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3600;
      break;
    case 'd':
      factor = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned __int128 count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
    if (count > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  const unsigned __int128 seconds = count * factor;
  return seconds > std::numeric_limits<std::uint64_t>::max()
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hushpost;
  const std::string_view text = fuzz::as_text(data, size);
  const auto seconds = parse_expiry(text);
  const auto capped = parse_capped_expiry(text);
  const auto expected = model_seconds(text);

  FUZZ_CHECK(seconds.has_value() == expected.has_value());
  if (!seconds) {
    FUZZ_CHECK(!capped && capped.error().chain() == seconds.error().chain());
    return 0;
  }
  FUZZ_CHECK(*seconds == *expected);
  if (*seconds <= MAX_EXPIRY_SECS) {
    FUZZ_CHECK(capped && *capped == *seconds);
  } else {
    FUZZ_CHECK(!capped &&
               capped.error().message() == "expiry exceeds the 7-day cap the server enforces");
  }
  return 0;
}
