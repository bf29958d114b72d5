// Text from the service or a drop's sender, made safe to show: control characters (C0,
// DEL, C1) and format characters (the bidirectional controls that reorder what follows,
// zero-width ones) become visible escapes, and so does every byte that is not part of
// valid UTF-8 (a lone 0x9B is a control sequence on some terminals), so such text cannot
// move the cursor, retitle or clear the screen, forge lines of the report or disguise a
// name. Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace hushpost {

// Appends the visible form of code point `c`: "\u" and four lower-case hex digits, or
// "\U" and eight above U+FFFF.
void append_control_escape(std::string& out, unsigned c);

// True for the control code points: U+0000-U+001F, U+007F and U+0080-U+009F.
[[nodiscard]] constexpr bool is_control(unsigned c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True for the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069).
[[nodiscard]] bool is_bidi_control(unsigned c);

// `text` with every control and format character escaped, and every byte of an invalid
// UTF-8 sequence shown as "\x" and two lower-case hex digits; everything else unchanged.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace hushpost
