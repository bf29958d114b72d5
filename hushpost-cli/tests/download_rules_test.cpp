// The download's saving rules and report texts: output names, 423 minutes, expiry dates.
#include <gtest/gtest.h>

#include <tuple>

#include "commands/derive_limits.hpp"
#include "commands/download.hpp"
#include "common/local_file.hpp"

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

TEST(DownloadRules, NumberedNamesGoBeforeTheExtension) {
  const std::tuple<std::string, unsigned, std::string> cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 12, "report (12).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {".bashrc", 1, ".bashrc (1)"},
      {"download", 3, "download (3)"},
      {"dir/notes.txt", 1, "dir/notes (1).txt"},
  };
  for (const auto& [path, n, numbered] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(numbered_path(path, n), std::filesystem::path(numbered));
  }
}

TEST(DownloadRules, DerivationCostIsBounded) {
  const std::string salt_ok = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::pair<std::string, std::string> cases[] = {
      {"m=65536,t=3,p=4", ""},
      {"m=2097152,t=64,p=64", ""},
      {"m=2097153,t=3,p=4", "memory cost 2097153 KiB is over the limit of 2097152 KiB"},
      {"m=65536,t=65,p=4", "passes 65 is over the limit of 64"},
      {"m=65536,t=3,p=65", "lanes 65 is over the limit of 64"},
      {"m=4294967295,t=4294967295,p=4", "memory cost 4294967295 KiB is over the limit of 2097152 KiB"},
      {"not a parameter string", ""},  // the derivation reports it in its own words
  };
  for (const auto& [params, refusal] : cases) {
    SCOPED_TRACE(params);
    const auto checked = check_derive_cost(salt_ok, params);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), refusal);
  }
  const std::string long_salt(1368, 'A');  // 1026 bytes
  EXPECT_EQ(check_derive_cost(long_salt, "m=65536,t=3,p=4").error().message(),
            "salt of 1026 bytes is over the limit of 1024 bytes");
  EXPECT_TRUE(check_derive_cost(std::string(1366, 'A') + "==", "m=65536,t=3,p=4"));  // 1024 bytes
  EXPECT_TRUE(check_derive_cost("not base64!", "m=65536,t=3,p=4"));
}

}  // namespace
}  // namespace hushpost
