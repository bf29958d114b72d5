// The download's saving rules and report texts: output names, 423 minutes, expiry dates.
#include <gtest/gtest.h>

#include "commands/download.hpp"

namespace hushpost {
namespace {

TEST(DownloadRules, OutputPathKeepsOnlyTheFinalComponent) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "download"},
      {"", "download"},
      {"q1.pdf", "q1.pdf"},
      {"reports/q1.pdf", "q1.pdf"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"C:\\Users\\me\\q1.pdf", "q1.pdf"},
      {"C:q1.pdf", "q1.pdf"},
      {"reports/", "download"},
      {".", "download"},
      {"..", "download"},
      {"a/..", "download"},
      {"C:", "download"},
      {"\u00e9t\u00e9 2024.txt", "\u00e9t\u00e9 2024.txt"},
  };
  for (const auto& [filename, expected] : cases) {
    SCOPED_TRACE(filename.value_or("<absent>"));
    EXPECT_EQ(default_output_path(filename), std::filesystem::path(expected));
  }
}

TEST(DownloadRules, LockedMessageRoundsUpToMinutes) {
  const std::string prefix = "another download is in progress for this drop; try again in ";
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {1, "~1 minute(s)"},
      {60, "~1 minute(s)"},
      {61, "~2 minute(s)"},
      {3600, "~60 minute(s)"},
      {INT64_MAX, "~153722867280912931 minute(s)"},
      {0, "a few minutes"},
      {-5, "a few minutes"},
      {std::nullopt, "a few minutes"},
  };
  for (const auto& [seconds, tail] : cases) {
    SCOPED_TRACE(seconds ? std::to_string(*seconds) : "absent");
    EXPECT_EQ(locked_message(seconds), prefix + tail);
  }
}

TEST(DownloadRules, ExpiryText) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "the drop's expiry"},
      {-5, "the drop's expiry"},
      {1, "1970-01-01 00:00 UTC"},
      {86399, "1970-01-01 23:59 UTC"},
      {86400, "1970-01-02 00:00 UTC"},
      {1781524800, "2026-06-15 12:00 UTC"},
      {253402300799, "9999-12-31 23:59 UTC"},
      {253402300800, "unix 253402300800"},
      {INT64_MAX, "unix 9223372036854775807"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(expiry_text(seconds), text);
  }
}

}  // namespace
}  // namespace hushpost
