// Text from the service or a drop's sender, made safe to show: control characters (C0,
// DEL, C1) become visible escapes so they cannot move the cursor, clear the screen or
// forge lines of the report. Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hushpost {

// Appends the visible form of control code point `c`: "\u" and four lower-case hex digits.
void append_control_escape(std::string& out, unsigned c);

// True for the code points shown escaped: U+0000-U+001F, U+007F and U+0080-U+009F.
[[nodiscard]] constexpr bool is_control(unsigned c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// `text` with every control character escaped; everything else, invalid UTF-8 included,
// passes unchanged.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace hushpost
