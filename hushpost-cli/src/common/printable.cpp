// Escaping control characters for display.
#include "common/printable.hpp"

#include "common/utf8.hpp"

namespace hushpost {

void append_control_escape(std::string& out, unsigned c) {
  constexpr char HEX[] = "0123456789abcdef";
  out.append("\\u00");
  out.push_back(HEX[(c >> 4) & 0xF]);
  out.push_back(HEX[c & 0xF]);
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](UChar32 c, std::size_t offset, std::size_t length) {
    if (c >= 0 && is_control(static_cast<unsigned>(c))) {
      append_control_escape(out, static_cast<unsigned>(c));
    } else {
      out.append(text.substr(offset, length));
    }
    return true;
  });
  return out;
}

}  // namespace hushpost
