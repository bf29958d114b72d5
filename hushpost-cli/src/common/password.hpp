// Where a command's password comes from: the command line, the first line of a file, or
// the terminal. Thread safety: a plain value.
#pragma once

#include <filesystem>
#include <optional>

#include "common/secret_text.hpp"

namespace hushpost {

struct PasswordSource {
  std::optional<SecretText> given;            // -p
  std::optional<std::filesystem::path> file;  // --password-file; "-" is standard input
  // Neither: asked for on the terminal.
};

}  // namespace hushpost
