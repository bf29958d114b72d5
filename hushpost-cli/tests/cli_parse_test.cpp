// The command line parsed in the process: which server it names, where the password is
// read from in each spelling (the scan that takes it out of argv and the parser agree),
// and the exits that run no command.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "front/cli.hpp"
#include "support/scoped_env.hpp"

namespace hushpost {
namespace {

// `args` (after the program's name) parsed as the process's arguments; `argv` receives
// what the process list would show afterwards.
tl::expected<Cli, CliExit> parse_line(std::vector<std::string> args,
                                      std::vector<std::string>* shown = nullptr) {
  args.insert(args.begin(), "hushpost");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto parsed = Cli::parse(Arguments::take(static_cast<int>(args.size()), argv.data()));
  if (shown != nullptr) {
    shown->clear();
    for (std::size_t i = 0; i < args.size(); ++i) shown->emplace_back(argv[i]);
  }
  return parsed;
}

std::string server_of(std::vector<std::string> args) {
  auto parsed = parse_line(std::move(args));
  if (!parsed) return "exit: " + parsed.error().text;
  return parsed->service.server;
}

TEST(CliServer, OptionThenVariableThenDefault) {
  struct Case {
    const char* variable;  // nullptr: unset
    std::optional<std::string> option;
    std::string server;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, std::string(DEFAULT_SERVER)},
      {"", std::nullopt, std::string(DEFAULT_SERVER)},
      {"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "https://other.example", "https://other.example"},
      {"", "https://other.example", "https://other.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable == nullptr ? "(unset)" : c.variable) + " / " +
                 c.option.value_or("(none)"));
    const testing::ScopedEnv env("HUSHPOST_SERVER", c.variable);
    std::vector<std::string> args;
    if (c.option) args = {"--server", *c.option};
    args.insert(args.end(), {"download", "some-key", "-p", "pw"});
    EXPECT_EQ(server_of(args), c.server);
  }
}

// The password of a download's command line in the spellings people write: what the
// command receives, the drop key beside it, and that the password no longer shows in the
// process's arguments. A line the parser refuses names the reason.
TEST(CliPassword, EverySpellingGivesTheParserTheValueTheScanTookOut) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> password;  // nullopt: a usage error, `refusal` in its text
    std::string key_or_refusal;
    bool extract = false;
  };
  const std::string key = "Ab3dEf6hJk";
  const Case cases[] = {
      {{"-p", "PW", key}, "PW", key},
      {{"-pPW", key}, "PW", key},
      {{"--password", "PW", key}, "PW", key},
      {{"--password=PW", key}, "PW", key},
      {{"--password=", key}, "", key},
      {{"--password", "", key}, "", key},
      {{"-xp", "PW", key}, "PW", key, true},
      {{"-xpPW", key}, "PW", key, true},
      {{key, "-xp", "PW"}, "PW", key, true},
      {{"-p", "-x", key}, "-x", key},                 // a value may start with '-'
      {{"-p", "--", key}, "--", key},
      {{"-p", "PW", "--", "-" + key}, "PW", "-" + key},  // a key after "--" may too
      {{"--password=a=b", key}, "a=b", key},
      {{"-o", "-p", "PW", key}, std::nullopt, "not expected: " + key},  // -p is -o's value
      {{"-p", "PW", "-p", "QW", key}, std::nullopt, "--password"},
      {{"-x=PW", key}, std::nullopt, "not expected"},
      {{"--extract=", "-p", "PW", key}, std::nullopt, "extract was given a disallowed flag override"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += "[" + arg + "] ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"download"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> shown;
    auto parsed = parse_line(args, &shown);
    if (!c.password) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().status, 2);
      EXPECT_EQ(parsed.error().stream, CliExit::Stream::error);
      EXPECT_NE(parsed.error().text.find(c.key_or_refusal), std::string::npos)
          << parsed.error().text;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text;
    const auto& download = std::get<DownloadCommand>(parsed->command);
    ASSERT_TRUE(download.password.given);
    EXPECT_EQ(download.password.given->view(), *c.password);
    EXPECT_EQ(download.drop_key, c.key_or_refusal);
    EXPECT_EQ(download.extract, c.extract);
    if (!c.password->empty() && *c.password != "--" && *c.password != "-x") {
      for (const std::string& arg : shown) EXPECT_EQ(arg.find(*c.password), std::string::npos) << arg;
    }
  }
}

// A value option spelled "--name=" is given an empty value, as getopt gives it, rather than
// taking the next argument.
TEST(CliPassword, AnEmptyValueAfterTheEqualsSignIsEmpty) {
  auto named = parse_line({"upload", "--name=", "-p", "PW", "file"});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().text.find("--name cannot be empty"), std::string::npos)
      << named.error().text;
  auto to = parse_line({"download", "-p", "PW", "--output=", "Ab3dEf6hJk"});
  ASSERT_TRUE(to) << to.error().text;
  EXPECT_EQ(std::get<DownloadCommand>(to->command).output, std::filesystem::path());
}

// Help and the version go to standard output with status 0; a usage error, and a bare
// command, to standard error with status 2. Nothing ends the process.
TEST(CliExits, HelpVersionAndUsageErrorsAreReturned) {
  struct Case {
    std::vector<std::string> args;
    int status;
    CliExit::Stream stream;
    std::string text;
  };
  const Case cases[] = {
      {{"--help"}, 0, CliExit::Stream::output, "Usage: hushpost"},
      {{"upload", "--help"}, 0, CliExit::Stream::output, "Usage: hushpost upload"},
      {{"help", "download"}, 0, CliExit::Stream::output, "Usage: hushpost download"},
      {{"--version"}, 0, CliExit::Stream::output, "hushpost " + std::string(VERSION) + "\n"},
      {{}, 2, CliExit::Stream::error, "Usage: hushpost"},
      {{"help", "nothing"}, 2, CliExit::Stream::error, "the subcommand 'nothing' wasn't recognized"},
      {{"download", "-p", "PW", "Ab3dEf6hJk", "-s", "http://x"},
       2,
       CliExit::Stream::error,
       "hint: options of hushpost itself go before the subcommand: hushpost --server URL download ..."},
      {{"upload", "-p", "PW", "-", "--password-file", "-"}, 2, CliExit::Stream::error, "--password"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += "[" + arg + "] ";
    SCOPED_TRACE(line);
    auto parsed = parse_line(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    EXPECT_EQ(parsed.error().stream, c.stream);
    EXPECT_NE(parsed.error().text.find(c.text), std::string::npos) << parsed.error().text;
  }
}

}  // namespace
}  // namespace hushpost
