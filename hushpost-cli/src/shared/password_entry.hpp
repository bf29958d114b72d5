// A command's password, taken from where its source says: as given, from the first line
// of a file, or asked for on the terminal. Thread safety: main thread only (the terminal
// is the process's).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/password.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

inline constexpr std::string_view PASSWORD_PROMPT = "Password: ";

// The password as the source gives it; on the terminal it is asked for once, after
// `prompt`. Errors: the file's, under "reading password file <path>"; the terminal's.
[[nodiscard]] Result<SecretText> obtain_password(PasswordSource source,
                                                 std::string_view prompt = PASSWORD_PROMPT);

// Entries of a password typed at the prompt, the first included, before a wrong one ends
// the command.
inline constexpr int PASSWORD_TRIES = 3;

// Asks for the password again after a wrong one; none once no more entries may be asked
// for.
using AskAgain = std::function<Result<std::optional<SecretText>>()>;

// For a password that `source` has the terminal ask for: says "wrong password" there and
// asks again, until PASSWORD_TRIES entries have been made. A password given or read from
// a file is not asked again: empty.
[[nodiscard]] AskAgain ask_again_at_prompt(const PasswordSource& source,
                                           std::string_view prompt = PASSWORD_PROMPT);

}  // namespace hushpost
