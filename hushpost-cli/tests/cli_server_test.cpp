// Which server a command line names: --server, else HUSHPOST_SERVER when set and not empty,
// else the default.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cli.hpp"
#include "support/scoped_env.hpp"

namespace hushpost {
namespace {

// The server of `args` (after the program's name) parsed as the process's arguments.
std::string server_of(std::vector<std::string> args) {
  args.insert(args.begin(), "hushpost");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return Cli::parse(Arguments::take(static_cast<int>(args.size()), argv.data())).service.server;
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

}  // namespace
}  // namespace hushpost
