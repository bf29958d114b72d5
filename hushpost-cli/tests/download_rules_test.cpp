// The download's saving rules and report texts: output names, 423 minutes, expiry dates.
#include <gtest/gtest.h>

#include <tuple>

#include "common/expiry.hpp"
#include "download/download_open.hpp"
#include "download/download_save.hpp"
#include "download/saved_name.hpp"
#include "shared/derive_limits.hpp"

namespace hushpost {
namespace {

// The rows fix how a sender's name is reduced. Everything up to the last "/" or "\" goes, then a
// drive prefix, so "C:q1.pdf" gives "q1.pdf". Leading dots go too, all of them: "..npmrc" gives
// "npmrc", while the trailing dot of "a.b." stays. If nothing is left, as with "reports/" or
// "...", the name is "download".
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
      // No hidden files from the sender.
      {".bash_profile", "bash_profile"},
      {"/home/victim/.gitconfig", "gitconfig"},
      {"..npmrc", "npmrc"},
      {"...", "download"},
      {"a.b.", "a.b."},
      // A name that no file can have.
      {std::string("evil\0.txt", 9), "download"},
      // Control and bidirectional characters become "_"; the rest of the name stays.
      {"invoice\xE2\x80\xAE"
       "fdp.sh",
       "invoice_fdp.sh"},
      {"a\x1b]2;title\x07.txt", "a_]2;title_.txt"},
      {"tab\there\r\n.txt", "tab_here__.txt"},
      {"c1\xC2\x9B"
       "31m.txt",
       "c1_31m.txt"},
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F.txt", "_x__.txt"},
      {"del\x7f.txt", "del_.txt"},
      // Other format characters and invalid bytes are shown escaped, not renamed.
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},
      {"raw\x9b.bin", "raw\x9b.bin"},
  };
  for (const auto& [filename, expected] : cases) {
    SCOPED_TRACE(filename.value_or("<absent>"));
    EXPECT_EQ(default_output_path(filename), std::filesystem::path(expected));
  }
}

// Part of a minute counts as a whole one: 60 seconds give 1 and 61 give 2. INT64_MAX is
// 153722867280912930 minutes and 7 seconds, hence the final 931; adding 59 before dividing would
// overflow on that row. Zero, negative and absent values share the vague wording.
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

// Seconds are dropped, not rounded: 86399 is 23:59:59 and shows as 23:59. 253402300799 is the last
// second of the year 9999, and one second more switches to the raw number, so the year never needs
// five digits. Zero and negative values name no date.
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

// The limit counts bytes and covers the number and the extension as well as the stem. At 250,
// ".txt" leaves 246 for the stem, and " (1)" takes 4 more, leaving 242. Only the last dot starts
// the extension, so "archive.tar.gz" becomes "archive.tar (2).gz", and 0 adds no number.
TEST(DownloadRules, NamesAreNumberedAndShortenedBeforeTheExtension) {
  const std::string long_stem(300, 'a');
  // "é" is two bytes: a cut never splits it.
  std::string accents;
  // 150 two-byte characters make 300 bytes, as long as long_stem, so both need cutting. With limit
  // 249 the stem may take 245 bytes, which would fall inside a character, so it stops at 244.
  for (int i = 0; i < 150; ++i) accents += "\u00e9";
  const std::tuple<std::string, unsigned, std::size_t, std::string> cases[] = {
      {"report.pdf", 1, 250, "report (1).pdf"},
      {"report.pdf", 12, 250, "report (12).pdf"},
      {"archive.tar.gz", 2, 250, "archive.tar (2).gz"},
      {"download", 3, 250, "download (3)"},
      {"report.pdf", 0, 250, "report.pdf"},
      {long_stem + ".txt", 0, 250, std::string(246, 'a') + ".txt"},
      {long_stem + ".txt", 1, 250, std::string(242, 'a') + " (1).txt"},
      {accents + ".txt", 0, 250, accents.substr(0, 246) + ".txt"},
      {accents + ".txt", 0, 249, accents.substr(0, 244) + ".txt"},
      // An extension that leaves no room is cut like the rest.
      {"a." + long_stem, 0, 250, "a." + std::string(248, 'a')},
      {"a." + long_stem, 2, 250, "a." + std::string(244, 'a') + " (2)"},
  };
  for (const auto& [name, n, limit, fitted] : cases) {
    SCOPED_TRACE(name.substr(0, 20) + " " + std::to_string(n));
    EXPECT_EQ(fitted_name(name, n, limit), fitted);
    // An upper bound, not equality, because a cut at a character boundary can end short: the 249
    // row gives 248 bytes.
    EXPECT_LE(fitted_name(name, n, limit).size(), limit);
  }
}

// An empty refusal means the cost is accepted. Each limit is itself allowed, and one above it is
// refused. When memory and passes are both over, as in the 4294967295 row, the memory cost is the
// one reported.
TEST(DownloadRules, DerivationCostIsBounded) {
  const std::string salt_ok = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::pair<std::string, std::string> cases[] = {
      {"m=65536,t=3,p=4", ""},
      {"m=2097152,t=64,p=64", ""},
      {"m=2097153,t=3,p=4", "memory cost 2097153 KiB is over the limit of 2097152 KiB"},
      {"m=65536,t=65,p=4", "passes 65 is over the limit of 64"},
      {"m=65536,t=3,p=65", "lanes 65 is over the limit of 64"},
      {"m=4294967295,t=4294967295,p=4",
       "memory cost 4294967295 KiB is over the limit of 2097152 KiB"},
      {"not a parameter string", ""},  // the derivation reports it in its own words
  };
  for (const auto& [params, refusal] : cases) {
    SCOPED_TRACE(params);
    const auto checked = check_derive_cost(salt_ok, params);
    // Success is mapped to an empty string so that one comparison covers accepted and refused
    // rows.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), refusal);
  }
  // Four base64 characters carry three bytes, so 1368 of them without padding decode to 1368 / 4 *
  // 3 = 1026.
  const std::string long_salt(1368, 'A');  // 1026 bytes
  EXPECT_EQ(check_derive_cost(long_salt, "m=65536,t=3,p=4").error().message(),
            "salt of 1026 bytes is over the limit of 1024 bytes");
  // The same 1368 characters in length, but the two "=" take away two bytes. A size estimated from
  // the text length alone would refuse this salt, which is exactly at the limit.
  EXPECT_TRUE(check_derive_cost(std::string(1366, 'A') + "==", "m=65536,t=3,p=4"));  // 1024 bytes
  // A salt that does not decode passes this check, like the malformed parameter string above.
  EXPECT_TRUE(check_derive_cost("not base64!", "m=65536,t=3,p=4"));
}

}  // namespace
}  // namespace hushpost
