// Where a command's password comes from: the command line, the first line of a file, or
// the terminal. Thread safety: main thread only (the terminal is the process's).
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

struct PasswordSource {
  std::optional<SecretText> given;            // -p
  std::optional<std::filesystem::path> file;  // --password-file; "-" is standard input
  // Neither: asked for on the terminal.
};

// The password as the source gives it. On the terminal it is asked for once, or twice
// when `confirm` (an upload: a typing mistake would lock the drop for good), and the two
// must match. Errors: the file's, under "reading password file <path>"; the terminal's.
[[nodiscard]] Result<SecretText> obtain_password(PasswordSource source, bool confirm);

}  // namespace hushpost
