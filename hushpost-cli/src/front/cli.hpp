// The command line: `Cli`, parsed from the process arguments, or how the process ends
// instead (help, the version, a usage error); the caller prints that and exits.
// Thread safety: parse once, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "front/command_records.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

// The public service's front end.
inline constexpr std::string_view DEFAULT_SERVER = "https://hushpost.app";
// Names the server when --server is not given.
inline constexpr std::string_view SERVER_VARIABLE = "HUSHPOST_SERVER";
inline constexpr std::string_view VERSION = "1.0.0";
inline constexpr std::string_view DEFAULT_EXPIRY = "24h";

// The process's arguments as the parser is to read them. The value of every -p is held
// apart; the parser's copy has a mask of the same length in its place, and so has `argv`,
// which is what the process list shows. The copies and the password are wiped when released.
class Arguments {
 public:
  [[nodiscard]] static Arguments take(int argc, char** argv);
  Arguments(Arguments&&) noexcept = default;
  Arguments& operator=(Arguments&&) = delete;
  ~Arguments();

 private:
  friend struct Cli;
  Arguments() = default;

  std::vector<std::string> texts_;  // argv[0] first
  std::optional<SecretText> password_;
};

// The command line as the parser defines it, for what is made from that definition at
// build time (the shell completions): each command with its options and arguments, in
// the order of the help.
struct OptionDefinition {
  std::vector<std::string> names;  // "-p", "--password": short forms first
  std::string value_name;          // empty for a flag
  std::string help;
  // Options that cannot be given together (each other's spellings, or options that
  // exclude each other) share a group number within their command.
  std::size_t group = 0;
};

struct ArgumentDefinition {
  std::string value_name;
  bool many = false;  // any number of them
};

struct CommandDefinition {
  std::string name;  // "hushpost" for the root
  std::string about;
  std::vector<OptionDefinition> options;
  std::vector<ArgumentDefinition> arguments;
  std::vector<CommandDefinition> subcommands;
};

[[nodiscard]] CommandDefinition command_line_definition();

// A command line that runs no command: its text, where it goes and the exit status.
struct CliExit {
  enum class Stream { output, error };

  int status = 0;  // 0 after help or the version, 2 after a usage error
  std::string text;
  Stream stream = Stream::output;  // help and the version; usage errors go to standard error
};

struct Cli {
  ServiceOptions service;
  CliCommand command;

  [[nodiscard]] static tl::expected<Cli, CliExit> parse(Arguments arguments);
};

}  // namespace hushpost
