// Asking for the password on the controlling terminal, without echo. Echo comes back on
// every way out: a read, an error, or a signal that ends the process (Ctrl-C). Stopped
// with Ctrl-Z, the terminal is put back as it was; continued, echo goes off again and the
// prompt shows again.
// Thread safety: main thread only; one prompt at a time.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

// Shows `prompt` on the terminal and reads one line, without its line ending; a line of
// more than SecretLine::MAX_LENGTH bytes fails.
[[nodiscard]] Result<SecretText> prompt_password(std::string_view prompt);

}  // namespace hushpost
