// The command line as a user meets it: help, version, usage errors, exit statuses and the
// error report, from the real binary.
#include <gtest/gtest.h>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

RunResult hushpost_cli(const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  RunOptions options;
  options.env = std::move(env);
  return run(hushpost_path(), args, options);
}

TEST(Cli, HelpAndVersion) {
  const RunResult none = hushpost_cli({});
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_EQ(none.stdout_text, "");
  EXPECT_TRUE(none.stderr_text.starts_with("Upload and download hushposts\nUsage: hushpost"))
      << none.stderr_text;

  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args.front());
    const RunResult r = hushpost_cli(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.stdout_text, none.stderr_text);  // the root help
    EXPECT_EQ(r.stderr_text, "");
  }
  const RunResult root = hushpost_cli({"--help"});
  EXPECT_LT(root.stdout_text.find("  upload "), root.stdout_text.find("  download "));
  EXPECT_NE(root.stdout_text.find("-s,--server SERVER=https://"), std::string::npos);

  for (const std::string flag : {"-V", "--version"}) {
    const RunResult r = hushpost_cli({flag});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.stdout_text, "hushpost 1.0.0\n");
  }

  const RunResult upload_help = hushpost_cli({"help", "upload"});
  EXPECT_EQ(upload_help.exit_status, 0);
  EXPECT_EQ(upload_help.stdout_text, hushpost_cli({"upload", "--help"}).stdout_text);
  for (const std::string text :
       {"Upload a file and print the drop key", "Usage: hushpost upload", "-e,--expiry EXPIRY=24h",
        "How long until the drop expires (e.g. 30m, 24h, 7d). Maximum: 7d",
        "(capped at 200 downloads per drop)"}) {
    EXPECT_NE(upload_help.stdout_text.find(text), std::string::npos) << text;
  }
  const RunResult download_help = hushpost_cli({"download", "-h"});
  EXPECT_NE(download_help.stdout_text.find("Where to save the file (defaults to the original "
                                           "filename)"),
            std::string::npos);
}

TEST(Cli, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"upload", "file.bin"},                                  // no password
      {"upload", "file.bin", "-p", "a", "-p", "b"},            // an option twice
      {"--insecure", "--insecure", "upload", "f", "-p", "x"},  // a flag twice
      {"upload", "f", "-p", "x", "--server", "http://x"},      // root option after the subcommand
      {"upload", "f", "-p", "x", "--multi-use=true"},          // a flag takes no value
      {"upload", "f", "-p", "x", "--multi-use=false"},
      {"--insecure=true", "upload", "f", "-p", "x"},
      {"upload", "f", "-p", "x", "--password-file", "pw.txt"},  // one source of the password
      {"download", "k", "--password-file", "-", "--password", "x"},
      {"upload", "f", "-p", "x", "--version"},  // version is the root's only
      {"upload", "f", "-p", "\xff\xfe"},        // text values are UTF-8
      {"download"},                             // no drop key
      {"frobnicate"},                           // no such subcommand
      {"-s", "http://x"},                       // no subcommand
      {"help", "frobnicate"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunResult r = hushpost_cli(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_TRUE(r.stderr_text.starts_with("error: ")) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("\nUsage: hushpost"), std::string::npos) << r.stderr_text;
  }
  // Without a terminal to ask on, the password is required of the command line.
  EXPECT_EQ(hushpost_cli({"upload", "f"}).stderr_text,
            "error: --password is required\n"
            "hint: use --password-file FILE (- for standard input), or run hushpost on a "
            "terminal to be asked for it at the prompt\n"
            "\nUsage: hushpost upload [OPTIONS] file...\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(
      hushpost_cli({"download", "k"}).stderr_text,
      "error: --password is required\n"
      "hint: use --password-file FILE (- for standard input), or run hushpost on a "
      "terminal to be asked for it at the prompt\n"
      "\nUsage: hushpost download [OPTIONS] drop_key\n\nFor more information, try '--help'.\n");
  EXPECT_TRUE(
      hushpost_cli({"upload", "f", "-p", "x", "--multi-use=true"})
          .stderr_text.starts_with("error: multi-use was given a disallowed flag override\n"));
  // An option of hushpost itself after the subcommand: where it goes instead. The version
  // is no setting of the service: no hint.
  const std::string hint = "\nhint: options of hushpost itself go before the subcommand: ";
  struct Misplaced {
    std::vector<std::string> args;
    std::string hint;  // empty: none
  };
  const Misplaced misplaced[] = {
      {{"upload", "f", "-p", "x", "--server", "http://x"}, "hushpost --server URL upload ..."},
      {{"upload", "f", "-s", "http://x", "-p", "x"}, "hushpost --server URL upload ..."},
      {{"download", "k", "--insecure", "-p", "x"}, "hushpost --server URL download ..."},
      {{"download", "k", "--server=http://x", "-p", "x"}, "hushpost --server URL download ..."},
      {{"upload", "f", "-p", "x", "--version"}, ""},
  };
  for (const Misplaced& m : misplaced) {
    SCOPED_TRACE(::testing::PrintToString(m.args));
    const RunResult r = hushpost_cli(m.args);
    EXPECT_EQ(r.exit_status, 2);
    if (m.hint.empty()) {
      EXPECT_EQ(r.stderr_text.find("hint:"), std::string::npos) << r.stderr_text;
    } else {
      EXPECT_NE(r.stderr_text.find(hint + m.hint + "\n\nUsage: hushpost "), std::string::npos)
          << r.stderr_text;
    }
  }
  // A value that only looks like the flag is the password's, the path after -- is a file's,
  // and so is a second word after the flag.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"upload", "missing.bin", "-p", "--multi-use=true"},
                                             {"upload", "f", "-p", "x", "--multi-use", "true"},
                                             {"upload", "-p", "x", "--", "--multi-use=true"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(hushpost_cli(args).exit_status, 1);
  }
}

// HUSHPOST_SERVER is checked as the server that it names before anything else happens;
// --server wins over it, and an empty one is no value.
TEST(Cli, ServerVariableThatIsNoServerIsAUsageError) {
  struct Case {
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"hushpost.app", "Bad scheme"},
      {"ftp://files.example", "not an http:// or https:// URL"},
      {"http://", "No host part in the URL"},
      {"https://exa mple", "Bad hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const RunResult r =
        hushpost_cli({"download", "some-key", "-p", "pw"}, {{"HUSHPOST_SERVER", c.value}});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_TRUE(
        r.stderr_text.starts_with("error: HUSHPOST_SERVER is not a server URL hushpost "
                                  "can use (" +
                                  c.reason + "): " + c.value + "\n"))
        << r.stderr_text;
    // Given --server, the variable is not looked at.
    const RunResult given =
        hushpost_cli({"--server", "http://127.0.0.1:1", "download", "some-key", "-p", "pw"},
                     {{"HUSHPOST_SERVER", c.value}});
    EXPECT_EQ(given.exit_status, 1) << given.stderr_text;
    EXPECT_TRUE(given.stderr_text.starts_with("Error: POST /v2/download/challenge\n"));
  }
  // Help needs no server.
  EXPECT_EQ(hushpost_cli({"help"}, {{"HUSHPOST_SERVER", "nonsense"}}).exit_status, 0);
  EXPECT_NE(hushpost_cli({"--help"}).stdout_text.find("HUSHPOST_SERVER"), std::string::npos);
}

TEST(Cli, OptionSpellingsAndTheErrorReport) {
  // Every spelling reaches the expiry parser, which reports before anything is read or sent.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--expiry", "1.5h"}, {"--expiry=1.5h"}, {"-e", "1.5h"}, {"-e1.5h"}}) {
    std::vector<std::string> full{"upload", "/nonexistent/file", "-p", "pw"};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = hushpost_cli(full);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text,
              "Error: invalid number in expiry\n\nCaused by:\n    invalid digit found in string\n");
  }
  // A path that is not UTF-8 is still a path.
  const RunResult binary_path = hushpost_cli({"upload", "/nonexistent/\xff.bin", "-p", "pw"});
  EXPECT_EQ(binary_path.exit_status, 1);
  EXPECT_TRUE(binary_path.stderr_text.starts_with("Error: reading /nonexistent/\xff.bin\n"));

  const RunResult unreachable =
      hushpost_cli({"--server", "http://127.0.0.1:1/", "download", "some-key", "-p", "pw"});
  EXPECT_EQ(unreachable.exit_status, 1);
  EXPECT_TRUE(
      unreachable.stderr_text.starts_with("Error: POST /v2/download/challenge\n\nCaused by:\n"))
      << unreachable.stderr_text;
}

}  // namespace
}  // namespace hushpost::e2e
