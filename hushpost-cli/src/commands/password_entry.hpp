// A command's password, taken from where its source says: as given, from the first line
// of a file, or asked for on the terminal. Thread safety: main thread only (the terminal
// is the process's).
#pragma once

#include "common/error.hpp"
#include "common/password.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

// The password as the source gives it; on the terminal it is asked for once. Errors: the
// file's, under "reading password file <path>"; the terminal's.
[[nodiscard]] Result<SecretText> obtain_password(PasswordSource source);

}  // namespace hushpost
