// What the command line asks for: the service and one record per command, each holding
// its own options and its own password source. A command takes its record whole.
// Thread safety: plain values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/password.hpp"

namespace hushpost {

// The options given before the subcommand: which service, and how it is reached.
struct ServiceOptions {
  std::string server;
  bool insecure = false;  // no certificate checks
};

struct UploadCommand {
  // "-" is standard input; more than one path, or a folder, is sent as one tar archive.
  std::vector<std::filesystem::path> files;
  std::optional<std::string> name;  // the drop's file name instead of the path's
  PasswordSource password;
  std::string expiry;
  bool multi_use = false;
  bool generate_password = false;  // made up, not asked for
  bool fresh = false;              // a new upload even when an interrupted one was kept
  bool json = false;               // the result as a JSON object on standard output
};

struct DownloadCommand {
  std::string drop_key;
  PasswordSource password;
  std::optional<std::filesystem::path> output;  // "-" is standard output
  bool extract = false;  // a tar drop is unpacked (into the -o folder, if given)
  bool json = false;
};

// Dispatched with one handler per alternative and no fallback, so that a command added
// here without its handler does not compile.
using CliCommand = std::variant<UploadCommand, DownloadCommand>;

}  // namespace hushpost
