// Plain lines on the controlling terminal (/dev/tty), for what only the person at it may
// see or answer: a generated password, a question. Nothing goes to a redirected stream.
// Thread safety: main thread only (the terminal is the process's).
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hushpost {

// Writes `text` on the terminal as it is.
[[nodiscard]] Result<void> tell_on_terminal(std::string_view text);

// Shows `question` and reads one line with echo on, without its line ending. Ctrl-C ends
// the wait as an interruption.
[[nodiscard]] Result<std::string> ask_on_terminal(std::string_view question);

// "y" or "yes", in any case, blanks around it ignored.
[[nodiscard]] bool is_yes(std::string_view answer);

}  // namespace hushpost
