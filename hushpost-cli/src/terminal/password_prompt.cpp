// Reading a line from /dev/tty with echo off.
#include "terminal/password_prompt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/secret_line.hpp"

namespace hushpost {
namespace {

// What a signal handler needs to put the terminal back or to ask again; set only while
// echo is off.
volatile sig_atomic_t tty_fd = -1;
termios saved_mode{};
termios quiet_mode{};
const char* shown_prompt = nullptr;
std::size_t shown_prompt_size = 0;

// Ends the program as an interruption anywhere else does: status 128 + the signal.
void restore_and_exit(int signal_number) {
  if (tty_fd >= 0) {
    ::tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    static const char NEWLINE = '\n';
    (void)!::write(tty_fd, &NEWLINE, 1);
  }
  ::_exit(128 + signal_number);
}

// Ctrl-Z: the terminal goes back as it was, the process stops, and once continued (the
// shell may have turned echo on meanwhile) echo goes off again and the prompt shows again.
// What was typed before the stop is gone: the terminal drops it with the Ctrl-Z.
void stop_and_ask_again(int signal_number) {
  const int saved_errno = errno;
  if (tty_fd >= 0) {
    ::tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    static const char NEWLINE = '\n';
    (void)!::write(tty_fd, &NEWLINE, 1);
  }
  // The default action on this thread: the signal waits, blocked while its handler runs,
  // until it is unblocked here, and stops the process at that point.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction mine {};
  ::sigaction(signal_number, &stop, &mine);
  ::raise(signal_number);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::sigaction(signal_number, &mine, nullptr);
  // Continued. In the background this waits (SIGTTOU) until brought to the foreground.
  if (tty_fd >= 0) {
    ::tcsetattr(tty_fd, TCSAFLUSH, &quiet_mode);
    (void)!::write(tty_fd, shown_prompt, shown_prompt_size);
  }
  errno = saved_errno;
}

// The signals the prompt handles, and how.
struct Handling {
  int signal_number;
  void (*handler)(int);
};
constexpr Handling HANDLED[] = {{SIGINT, restore_and_exit},  {SIGTERM, restore_and_exit},
                                {SIGHUP, restore_and_exit},  {SIGQUIT, restore_and_exit},
                                {SIGTSTP, stop_and_ask_again}};

// Echo off from construction to destruction, and through any ending or stopping signal.
class EchoOff {
 public:
  EchoOff(int fd, std::string_view prompt) {
    if (::tcgetattr(fd, &saved_mode) != 0) return;
    quiet_mode = saved_mode;
    quiet_mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    shown_prompt = prompt.data();
    shown_prompt_size = prompt.size();
    for (std::size_t i = 0; i < std::size(HANDLED); ++i) {
      struct sigaction action {};
      action.sa_handler = HANDLED[i].handler;
      sigemptyset(&action.sa_mask);
      ::sigaction(HANDLED[i].signal_number, &action, &previous_[i]);
    }
    tty_fd = fd;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet_mode) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (tty_fd < 0) return;
    ::tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    tty_fd = -1;
    for (std::size_t i = 0; i < std::size(HANDLED); ++i) {
      ::sigaction(HANDLED[i].signal_number, &previous_[i], nullptr);
    }
  }
  [[nodiscard]] bool active() const { return active_; }

 private:
  struct sigaction previous_[std::size(HANDLED)] = {};
  bool active_ = false;
};

Error tty_error(int err) { return Error::msg(std::strerror(err)).context("reading the password"); }

}  // namespace

Result<SecretText> prompt_password(std::string_view prompt) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(tty_error(errno));
  Result<SecretText> result = [&]() -> Result<SecretText> {
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    const EchoOff echo_off(fd, prompt);
    if (!echo_off.active()) return fail(tty_error(errno));
    if (::write(fd, prompt.data(), prompt.size()) < 0) return fail(tty_error(errno));
    SecretLine line;
    for (char c = 0;; c = 0) {
      const ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(tty_error(errno));
      if (n == 0 && line.empty()) return fail("no password was entered");
      if (n == 0 || c == '\n') break;
      // Too long: the rest of the line is dropped with the terminal's input when echo
      // comes back on.
      if (auto kept = line.push_back(c); !kept) return fail(std::move(kept.error()));
    }
    return line.take();
  }();
  (void)!::write(fd, "\n", 1);  // the Enter that echo did not show
  ::close(fd);
  return result;
}

}  // namespace hushpost
