// Control characters from the service or a sender are shown escaped, everything else as is.
#include <gtest/gtest.h>

#include "common/printable.hpp"

namespace hushpost {
namespace {

TEST(Printable, EscapesC0DelAndC1Only) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 ok", "plain text, d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 ok"},
      {"\x1b[2J", "\\u001b[2J"},
      {"line\nforged", "line\\u000aforged"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"tab\tcr\r", "tab\\u0009cr\\u000d"},
      {"del\x7f", "del\\u007f"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},
      {"nel\xC2\x85", "nel\\u0085"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},            // U+00A0 is printable
      {"\xC4\x80", "\xC4\x80"},                     // a continuation byte 0x80 is no control
      {"bad \xff\x9b bytes", "bad \xff\x9b bytes"},  // invalid UTF-8 passes unchanged
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(printable(text), shown);
  }
}

}  // namespace
}  // namespace hushpost
