// Escaping control and format characters and invalid bytes for display.
#include "common/printable.hpp"

#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace hushpost {
namespace {

// Rebuilds text one code point at a time, copying ordinary ones and writing the others as ASCII
// escapes through a shared hex writer.
constexpr char HEX[] = "0123456789abcdef";

// Highest digit first, zero-padded: 0x9B with 4 digits shifts by 12, 8, 4 and 0, giving 009b.
void append_hex(std::string& out, unsigned value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(HEX[(value >> shift) & 0xF]);
}

}  // namespace

void append_control_escape(std::string& out, unsigned c) {
  out.append(c > 0xFFFF ? "\\U" : "\\u");
  append_hex(out, c, c > 0xFFFF ? 8 : 4);
}

bool is_bidi_control(unsigned c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_BIDI_CONTROL) != 0;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c, std::size_t offset, std::size_t length) {
    // Tested before the casts to unsigned below, which would turn the negative marker into a huge
    // code point. An invalid sequence can span several bytes, each escaped separately.
    if (c < 0) {
      for (const char byte : text.substr(offset, length)) {
        out.append("\\x");
        append_hex(out, static_cast<unsigned char>(byte), 2);
      }
    } else if (is_control(static_cast<unsigned>(c)) || u_charType(c) == U_FORMAT_CHAR) {
      append_control_escape(out, static_cast<unsigned>(c));
    } else {
      out.append(text.substr(offset, length));
    }
    return true;
  });
  return out;
}

}  // namespace hushpost
