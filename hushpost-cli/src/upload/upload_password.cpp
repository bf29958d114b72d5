// The upload's password: asking, generating, warning.
#include "upload/upload_password.hpp"

#include <cstdio>

#include "common/generated_password.hpp"
#include "common/password_strength.hpp"
#include "shared/password_entry.hpp"
#include "terminal/password_prompt.hpp"
#include "terminal/progress.hpp"
#include "terminal/tty_text.hpp"

namespace hushpost {
namespace {

// Obtains the password an upload is sealed with: made up on request, asked for at the terminal, or
// taken from the given source. The prompt fails when it cannot talk to the terminal, while the
// other two ways merely leave out their lines. Each way also tells the caller whether the password
// was generated.
constexpr std::string_view MISMATCH_MESSAGE = "the passwords do not match";

Result<UploadPassword> generated_on_terminal() {
  auto password = generate_password();
  if (!password) return fail(std::move(password.error()));
  // Nobody typed this password, so if it cannot be shown the upload stops here rather than go on
  // with one the sender never saw.
  auto shown = tell_on_terminal(generated_password_lines(*password).view());
  if (!shown) return fail(std::move(shown.error()));
  return UploadPassword{std::move(*password), true};
}

// Typed twice; Enter alone has one made up; a weak one needs a yes. Entries that differ
// are asked for again, PASSWORD_TRIES times in all.
Result<UploadPassword> asked_on_terminal() {
  // Only differing entries count towards PASSWORD_TRIES. Turning down a weak password starts over
  // without a limit, and the mismatches so far still count.
  for (int mismatches = 0;;) {
    auto password = prompt_password("Password (Enter to generate a strong one): ");
    if (!password) return fail(std::move(password.error()));
    // Tested before the second prompt, so Enter needs no repeat and an empty text is never rated.
    if (password->view().empty()) return generated_on_terminal();
    auto again = prompt_password("Password again: ");
    if (!again) return fail(std::move(again.error()));
    if (!(*again == *password)) {
      if (++mismatches == PASSWORD_TRIES) return fail(std::string(MISMATCH_MESSAGE));
      if (auto told = tell_on_terminal(std::string(MISMATCH_MESSAGE) + "\n"); !told) {
        return fail(std::move(told.error()));
      }
      continue;
    }

    const PasswordStrength strength = rate_password(password->view());
    if (!strength.weak()) return UploadPassword{std::move(*password), false};
    if (auto told = tell_on_terminal(weak_password_text(strength) + "\n"); !told) {
      return fail(std::move(told.error()));
    }
    auto answer = ask_on_terminal("Use it anyway? [y/N] ");
    if (!answer) return fail(std::move(answer.error()));
    if (is_yes(*answer)) return UploadPassword{std::move(*password), false};
  }
}

}  // namespace

Result<UploadPassword> obtain_upload_password(PasswordSource source, bool generate) {
  if (generate) {
    auto password = generate_password();
    if (!password) return fail(std::move(password.error()));
    // Without a terminal this is no error, unlike at the prompt: the true below lets the caller
    // report the password.
    if (std::FILE* out = terminal_stderr()) {
      const SecretText lines = generated_password_lines(*password);
      std::fwrite(lines.view().data(), 1, lines.view().size(), out);
      std::fflush(out);
    }
    return UploadPassword{std::move(*password), true};
  }
  if (!source.given && !source.file) return asked_on_terminal();

  auto password = obtain_password(std::move(source));
  if (!password) return fail(std::move(password.error()));
  // Nothing is asked here, so a weak password is used all the same and only the warning tells of
  // it.
  if (std::FILE* out = terminal_stderr()) {
    const PasswordStrength strength = rate_password(password->view());
    if (strength.weak()) {
      std::fprintf(out, "warning: %s\n", weak_password_text(strength).c_str());
      std::fflush(out);
    }
  }
  return UploadPassword{std::move(*password), false};
}

}  // namespace hushpost
