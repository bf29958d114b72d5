// What the sender is told to pass on, and the drop key as people paste it.
#include "upload/upload_report.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/drop_key.hpp"

namespace hushpost {
namespace {

// The expected commands are written out by hand, so the test pins their exact wording and the
// order of their options: the server, then `--insecure`, then `download`, then `-x`, then the key.
TEST(UploadReport, ReceiverCommandNamesOnlyWhatDiffersFromTheDefault) {
  struct Case {
    const char* name;
    std::string server;
    bool insecure;
    std::string key;
    std::string command;
    bool extract = false;
  };
  // The default server is left out with or without its trailing slash. A key that starts with a
  // dash gets `--` before it, or the receiver's command would take `-Xy` for options. A server
  // with blanks or `&` is put in single quotes, and each quote inside it closes the string, adds
  // an escaped quote and opens the string again: `'2'` becomes `'\''2'\''`.
  const Case cases[] = {
      {"default server", "https://hushpost.app", false, "AbC_9-x", "hushpost download AbC_9-x"},
      {"default with a slash", "https://hushpost.app/", false, "k", "hushpost download k"},
      {"another server", "http://127.0.0.1:8080", false, "k",
       "hushpost -s http://127.0.0.1:8080 download k"},
      {"insecure", "https://dev.example:8443", true, "k",
       "hushpost -s https://dev.example:8443 --insecure download k"},
      {"a key like an option", "https://hushpost.app", false, "-Xy", "hushpost download -- -Xy"},
      {"words the shell would split", "http://h/a b?x=1&y='2'", false, "k",
       "hushpost -s 'http://h/a b?x=1&y='\\''2'\\''' download k"},
      {"an archive", "https://hushpost.app", false, "k", "hushpost download -x k", true},
      {"an archive, a key like an option", "http://127.0.0.1:8080", false, "-Xy",
       "hushpost -s http://127.0.0.1:8080 download -x -- -Xy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receiver_command(c.server, c.insecure, c.key, c.extract), c.command);
  }
}

TEST(UploadReport, LinesSayWhenHowOftenAndWhatToRun) {
  struct Case {
    std::int64_t left;
    const char* text;
  };
  // A time already past shows as 0s, not as a negative number. 1799 seconds read as 30m, not 29m,
  // and one second short of seven days reads as 7d 00h. Exactly 86400 seconds still count in
  // hours; one second more changes the form to days.
  const Case times[] = {{-5, "0s"},
                        {45, "45s"},
                        {30 * 60 - 1, "30m"},
                        {24 * 3600, "24h 00m"},
                        {24 * 3600 + 1, "1d 00h"},
                        {7 * 86400 - 1, "7d 00h"},
                        {7 * 86400 - 3600, "6d 23h"}};
  for (const Case& c : times) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(time_left_text(c.left), c.text);
  }

  UploadResult result;
  result.drop_key = "KEY";
  // The current time is passed in as 1000, so 2800 - 1000 leaves 1800 seconds, which is the 30m
  // expected below whatever the real clock says.
  result.expires_at_unix = 1000 + 1800;
  const std::string once = handover_lines(result, "https://hushpost.app", false, 1000);
  EXPECT_NE(once.find("(in 30m) and can be downloaded once.\n"), std::string::npos) << once;
  // Checking the end of the text, line break included, makes sure that nothing follows the
  // command.
  EXPECT_TRUE(
      once.ends_with("The receiver needs the password and this command:\n"
                     "  hushpost download KEY\n"))
      << once;
  result.multi_use = true;
  const std::string many = handover_lines(result, "https://hushpost.app", false, 1000);
  EXPECT_NE(many.find("can be downloaded up to 200 times.\n"), std::string::npos) << many;
  // The last argument marks an archive, which adds `-x` to the command as in the test above.
  EXPECT_TRUE(handover_lines(result, "https://hushpost.app", false, 1000, true)
                  .ends_with("  hushpost download -x KEY\n"));
}

TEST(DropKey, PastedBlanksAndLineEndsAreTrimmed) {
  struct Case {
    const char* typed;
    const char* key;  // null: refused
  };
  // Blanks and line ends go only from the two ends; one left between the characters refuses the
  // key instead of joining its halves. Input that is nothing but white space is refused like empty
  // input.
  const Case cases[] = {
      {"AbC-9_x", "AbC-9_x"}, {"  AbC-9_x\n", "AbC-9_x"}, {"\tAbC-9_x\r\n", "AbC-9_x"},
      {"Ab C", nullptr},      {"Ab\nC", nullptr},         {" \r\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto cleaned = clean_drop_key(c.typed);
    if (c.key == nullptr) {
      EXPECT_FALSE(cleaned.has_value());
    } else {
      ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
      EXPECT_EQ(*cleaned, c.key);
    }
  }
  // The loop only proves that such a key is refused; this pins the words that the user reads.
  EXPECT_EQ(clean_drop_key("Ab C").error(),
            "the drop key contains whitespace; give it as one word, as upload printed it");
}

}  // namespace
}  // namespace hushpost
