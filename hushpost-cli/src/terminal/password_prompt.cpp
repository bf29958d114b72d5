// Reading a line from /dev/tty with echo off.
#include "terminal/password_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace hushpost {
namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to put the terminal back; set only while echo is off.
volatile sig_atomic_t tty_fd = -1;
termios saved_mode{};

// Ends the program as an interruption anywhere else does: status 128 + the signal.
void restore_and_exit(int signal_number) {
  if (tty_fd >= 0) {
    ::tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    static const char NEWLINE = '\n';
    (void)!::write(tty_fd, &NEWLINE, 1);
  }
  ::_exit(128 + signal_number);
}

// Echo off from construction to destruction, and through any ending signal.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &saved_mode) != 0) return;
    termios quiet = saved_mode;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    struct sigaction action {};
    action.sa_handler = restore_and_exit;
    sigemptyset(&action.sa_mask);
    for (int s : ENDING_SIGNALS) ::sigaction(s, &action, &previous_[index_of(s)]);
    tty_fd = fd;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (tty_fd < 0) return;
    ::tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    tty_fd = -1;
    for (int s : ENDING_SIGNALS) ::sigaction(s, &previous_[index_of(s)], nullptr);
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  static std::size_t index_of(int signal_number) {
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      if (ENDING_SIGNALS[i] == signal_number) return i;
    }
    return 0;
  }
  struct sigaction previous_[std::size(ENDING_SIGNALS)] = {};
  bool active_ = false;
};

Error tty_error(int err) { return Error::msg(std::strerror(err)).context("reading the password"); }

}  // namespace

Result<SecretText> prompt_password(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(tty_error(errno));
  std::string line;
  Result<SecretText> result = [&]() -> Result<SecretText> {
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    const EchoOff echo_off(fd);
    if (!echo_off.active()) return fail(tty_error(errno));
    if (::write(fd, prompt.data(), prompt.size()) < 0) return fail(tty_error(errno));
    for (char c = 0;;) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(tty_error(errno));
      if (n == 0 && line.empty()) return fail("no password was entered");
      if (n == 0 || c == '\n') break;
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return SecretText::take(line);
  }();
  (void)!::write(fd, "\n", 1);  // the Enter that echo did not show
  wipe(line);
  ::close(fd);
  return result;
}

}  // namespace hushpost
