// The command line: `Cli`, parsed from the process arguments. On a usage error, help or the
// version the parser prints and ends the process itself.
// Thread safety: parse once, on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/password.hpp"

namespace hushpost {

// The public service's front end.
inline constexpr std::string_view DEFAULT_SERVER = "https://hushpost.app";
inline constexpr std::string_view VERSION = "1.0.0";
inline constexpr std::string_view DEFAULT_EXPIRY = "24h";

struct Upload {
  std::filesystem::path file;
  PasswordSource password;
  std::string expiry;
  bool multi_use = false;
  bool generate_password = false;
  bool json = false;  // the result as a JSON object on standard output
};

struct Download {
  std::string drop_key;
  PasswordSource password;
  std::optional<std::filesystem::path> output;
  bool json = false;
};

using CliCommand = std::variant<Upload, Download>;

struct Cli {
  std::string server;
  bool insecure = false;
  CliCommand command;

  // Exits with status 0 after help or the version, 2 after a usage error. A password
  // given with -p is overwritten in `argv`, so the process list no longer shows it.
  [[nodiscard]] static Cli parse(int argc, char** argv);
};

}  // namespace hushpost
