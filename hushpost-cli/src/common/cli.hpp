// The command line: `Cli`, parsed from the process arguments. On a usage error, help or the
// version the parser prints and ends the process itself.
// Thread safety: parse once, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_records.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

// The public service's front end.
inline constexpr std::string_view DEFAULT_SERVER = "https://hushpost.app";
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

struct Cli {
  ServiceOptions service;
  CliCommand command;

  // Exits with status 0 after help or the version, 2 after a usage error.
  [[nodiscard]] static Cli parse(Arguments arguments);
};

}  // namespace hushpost
