// The password an upload seals its drop with: given, read from a file, typed twice at the
// prompt, or generated (on request, or when the prompt is answered with Enter). A weak one
// is pointed out before it protects anything. Thread safety: main thread only.
#pragma once

#include "common/error.hpp"
#include "common/password.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

struct UploadPassword {
  SecretText password;
  bool generated =
      false;  // then the result reports it (--json), the only place besides the terminal
};

// `generate`: made up without asking; shown on standard error when that is a terminal.
// At the prompt, a weak password is named as such and the prompt asks "Use it anyway?
// [y/N]": anything but yes asks for it again. A weak password from -p or a file gets a
// one-line warning on standard error when that is a terminal.
[[nodiscard]] Result<UploadPassword> obtain_upload_password(PasswordSource source, bool generate);

}  // namespace hushpost
