// UTF-8 text checks shared by the command line, the expiry parser and file names.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

namespace hushpost {

// Calls visit(code_point, offset, length) for each code point of `text`, in order; an
// invalid sequence is reported with a negative code point. visit returns false to stop.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (!visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))) return;
  }
}

[[nodiscard]] inline bool is_utf8(std::string_view text) {
  bool valid = true;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) { return valid = c >= 0; });
  return valid;
}

// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] inline std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](UChar32 c, std::size_t offset, std::size_t length) {
    out.append(c < 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(offset, length));
    return true;
  });
  return out;
}

}  // namespace hushpost
