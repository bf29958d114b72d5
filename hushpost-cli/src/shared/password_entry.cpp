// Obtaining the password from the command line, a file or the terminal.
#include "shared/password_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "common/secret_line.hpp"
#include "terminal/password_prompt.hpp"
#include "terminal/tty_text.hpp"

namespace hushpost {
namespace {

// The file's first line, without its LF or CRLF; read byte by byte from standard input
// so that nothing after the line is taken from whoever reads it next.
Result<SecretText> read_password_file(const std::filesystem::path& path) {
  const bool standard_input = path == "-";
  const std::string context = "reading password file " + printable(path.string());
  const auto reading = [&](int err) {
    return fail(Error::msg(std::strerror(err)).context(context));
  };
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reading(errno);
  SecretLine line;
  char buffer[256];
  // Reading sits in a lambda so that each of its returns, failures included, still passes the wipe
  // and the close below.
  const auto read_line = [&]() -> Result<SecretText> {
    for (bool done = false; !done;) {
      const ssize_t n = ::read(fd, buffer, standard_input ? 1 : sizeof buffer);
      // A signal that did not interrupt the program only restarts the read; after an interruption
      // the same EINTR is returned as a read error.
      if (n < 0 && errno == EINTR && !interrupted()) continue;
      if (n < 0) return reading(errno);
      // End of input also ends the line, so a file without a final newline works.
      if (n == 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        done = buffer[i] == '\n';
        if (done) break;
        if (auto kept = line.push_back(buffer[i]); !kept) {
          return fail(std::move(kept.error()).context(context));
        }
      }
    }
    auto taken = line.take();
    if (!taken) return fail(std::move(taken.error()).context(context));
    return taken;
  };
  Result<SecretText> password = read_line();
  // The buffer holds password bytes in the clear. A plain memset before it goes out of scope could
  // be optimised away, which OPENSSL_cleanse prevents.
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!standard_input) ::close(fd);
  return password;
}

}  // namespace

Result<SecretText> obtain_password(PasswordSource source, std::string_view prompt) {
  // A given password wins over a file, and the terminal is asked only when the source has neither.
  if (source.given) return std::move(*source.given);
  if (source.file) return read_password_file(*source.file);
  return prompt_password(prompt);
}

AskAgain ask_again_at_prompt(const PasswordSource& source, std::string_view prompt) {
  if (source.given || source.file) return {};
  // The count starts at 1 for the entry obtain_password already took. With PASSWORD_TRIES at 3,
  // two calls prompt and the third returns nullopt. The count lives in the closure, so a copy
  // counts on its own. `prompt` is captured as a view, so its text must outlive the returned
  // function.
  return [entries = 1, prompt]() mutable -> Result<std::optional<SecretText>> {
    if (entries >= PASSWORD_TRIES) return std::nullopt;
    ++entries;
    // Said only when another entry follows; after the last one the caller's own failure text
    // reports the wrong password.
    if (auto told = tell_on_terminal("wrong password\n"); !told)
      return fail(std::move(told.error()));
    auto password = prompt_password(prompt);
    if (!password) return fail(std::move(password.error()));
    return std::optional<SecretText>(std::move(*password));
  };
}

}  // namespace hushpost
