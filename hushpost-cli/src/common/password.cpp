// Obtaining the password from the command line, a file or the terminal.
#include "common/password.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "terminal/password_prompt.hpp"

namespace hushpost {
namespace {

// The file's first line, without its LF or CRLF; read byte by byte from standard input
// so that nothing after the line is taken from whoever reads it next.
Result<SecretText> read_password_file(const std::filesystem::path& path) {
  const bool standard_input = path == "-";
  const auto reading = [&](int err) {
    return fail(Error::msg(std::strerror(err))
                    .context("reading password file " + printable(path.string())));
  };
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reading(errno);
  std::string line;
  char buffer[256];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buffer, standard_input ? 1 : sizeof buffer);
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n < 0) {
      const int err = errno;
      wipe(line);
      if (!standard_input) ::close(fd);
      return reading(err);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      if (buffer[i] == '\n') {
        done = true;
      } else {
        line.push_back(buffer[i]);
      }
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!standard_input) ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return SecretText::take(line);
}

}  // namespace

Result<SecretText> obtain_password(PasswordSource source, bool confirm) {
  if (source.given) return std::move(*source.given);
  if (source.file) return read_password_file(*source.file);
  auto password = prompt_password("Password: ");
  if (!password || !confirm) return password;
  auto again = prompt_password("Password again: ");
  if (!again) return again;
  if (!(*again == *password)) return fail("the passwords do not match");
  return password;
}

}  // namespace hushpost
