// Writing to and reading from /dev/tty with echo as the terminal has it.
#include "terminal/tty_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/interrupt.hpp"
#include "service/ascii.hpp"

namespace hushpost {
namespace {

Error tty_error(int err) { return Error::msg(std::strerror(err)).context("using the terminal"); }

// Owns the descriptor for one exchange. It is -1 when the open failed, so callers check fd()
// before anything else, while errno is still the open's.
class Tty {
 public:
  Tty() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;
  ~Tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

  Result<void> write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      // A signal that is not an interruption, such as a resized window, only restarts the write.
      if (n < 0 && errno == EINTR && !interrupted()) continue;
      if (n < 0) return fail(interrupted() ? interruption() : tty_error(errno));
      // A write may take only part of the text; the loop goes on with the rest.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<void> tell_on_terminal(std::string_view text) {
  const Tty tty;
  if (tty.fd() < 0) return fail(tty_error(errno));
  return tty.write_all(text);
}

Result<std::string> ask_on_terminal(std::string_view question) {
  const Tty tty;
  if (tty.fd() < 0) return fail(tty_error(errno));
  if (auto written = tty.write_all(question); !written) return fail(std::move(written.error()));
  std::string line;
  // One byte at a time, so nothing past the newline is taken from the terminal.
  for (char c = 0;;) {
    const ssize_t n = ::read(tty.fd(), &c, 1);
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n < 0) return fail(interrupted() ? interruption() : tty_error(errno));
    // The end of the input closes the line as Enter does, so the answer may be empty.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Anything else, an empty answer included, counts as no.
bool is_yes(std::string_view answer) {
  answer = ascii::trim(answer);
  return ascii::iequals(answer, "y") || ascii::iequals(answer, "yes");
}

}  // namespace hushpost
