// hushpost, or a shell to start it from, on a pseudo-terminal of its own: the terminal is its
// controlling terminal and all three of its streams, so keys typed there (Ctrl-C and Ctrl-Z
// included) reach it as from a user.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {

// The prompt of Terminal::Shell.
inline constexpr std::string_view SHELL_PROMPT = "shell> ";

// hushpost on a pseudo-terminal that is its controlling terminal and all three streams.
class Terminal {
 public:
  // `env`: more of hushpost's environment, as "NAME=value".
  Terminal(const std::vector<std::string>& args, const std::filesystem::path& cwd,
           const std::vector<std::string>& env = {}) {
    const HushpostExec exec(args, cwd, env);
    start(exec.argv(), exec.envp(), cwd);
  }
  // An interactive shell with job control instead (bash without start-up files or line
  // editing, so its terminal mode is the plain one), prompting with SHELL_PROMPT.
  struct Shell {};
  Terminal(Shell, const std::filesystem::path& cwd) {
    std::string texts[] = {"/bin/bash",          "--norc",    "--noprofile",
                           "--noediting",        "-i",        "HOME=" + cwd.string(),
                           "PATH=/usr/bin:/bin", "TERM=dumb", "PS1=" + std::string(SHELL_PROMPT)};
    char* argv[] = {texts[0].data(), texts[1].data(), texts[2].data(),
                    texts[3].data(), texts[4].data(), nullptr};
    char* envp[] = {texts[5].data(), texts[6].data(), texts[7].data(), texts[8].data(), nullptr};
    start(argv, envp, cwd);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    ::close(master_);
  }

  // Reads what the program draws until `text` has appeared `times` times in all (or 20 s
  // have passed).
  bool wait_for(std::string_view text, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (occurrences(text) < times) {
      if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
    }
    return true;
  }
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads to the end and returns the exit status.
  int finish() {
    while (read_some()) {
    }
    return wait();
  }
  [[nodiscard]] const std::string& screen() const { return screen_; }
  // The terminal's echo setting as the program left it.
  [[nodiscard]] bool echoes() const {
    termios mode{};
    return ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  }

 private:
  void start(char* const* argv, char* const* envp, const std::filesystem::path& cwd) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
  }
  std::size_t occurrences(std::string_view text) const {
    std::size_t count = 0;
    for (std::size_t at = screen_.find(text); at != std::string::npos;
         at = screen_.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }
  bool read_some() {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 20000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has gone
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

}  // namespace hushpost::e2e
