// Control and format characters and invalid bytes from the service or a sender are shown
// escaped, everything else as is.
#include <gtest/gtest.h>

#include "common/printable.hpp"

namespace hushpost {
namespace {

TEST(Printable, EscapesControlAndFormatCharactersAndInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 ok",
       "plain text, d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 ok"},
      {"\x1b[2J", "\\u001b[2J"},
      {"line\nforged", "line\\u000aforged"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"tab\tcr\r", "tab\\u0009cr\\u000d"},
      {"del\x7f", "del\\u007f"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u009b31m"},
      {"nel\xC2\x85", "nel\\u0085"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // U+00A0 is printable
      {"\xC4\x80", "\xC4\x80"},          // a continuation byte 0x80 is no control
      // Invalid UTF-8, byte by byte: a lone 0x9B is an 8-bit CSI on some terminals.
      {"bad \xff\x9b bytes", "bad \\xff\\x9b bytes"},
      {"cut \xE2\x80", "cut \\xe2\\x80"},
      {"\xC0\xAF overlong", "\\xc0\\xaf overlong"},
      {"\xED\xA0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
      // Bidirectional controls: "invoice\u202Efdp.sh" would read as a PDF.
      {"invoice\xE2\x80\xAE"
       "fdp.sh",
       "invoice\\u202efdp.sh"},
      {"\xE2\x81\xA6isolate\xE2\x81\xA9", "\\u2066isolate\\u2069"},
      {"lrm\xE2\x80\x8E alm\xD8\x9C", "lrm\\u200e alm\\u061c"},
      // Other format characters: zero-width ones, a byte order mark, a tag above U+FFFF.
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zero\\u200bwidth\\ufeff"},
      {"tag\xF3\xA0\x81\x81", "tag\\U000e0041"},
      // Printable characters of every length stay as they are.
      {"\xF0\x9F\x93\x84 e\xCC\x81 \xE4\xB8\xAD", "\xF0\x9F\x93\x84 e\xCC\x81 \xE4\xB8\xAD"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(printable(text), shown);
  }
}

}  // namespace
}  // namespace hushpost
