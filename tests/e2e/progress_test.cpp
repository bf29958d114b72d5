// The upload bar and the download spinner, drawn when standard error is a terminal.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "hushpost_fixture.hpp"

namespace hushpost::e2e {
namespace {

struct TtyRun {
  int exit_status = -1;
  std::string stdout_text;
  std::string terminal;  // what was drawn on standard error
};

// Runs hushpost with standard error on a pseudo-terminal and standard output on a pipe.
TtyRun run_on_tty(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const HushpostExec exec(args, cwd);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDERR_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(master);
    ::close(out[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);
  TtyRun result;
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  while (open_fds > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {  // EIO on the master once the child has gone
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? result.terminal : result.stdout_text).append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return result;
}

class Progress : public HushpostTest {};

TEST_F(Progress, BarAndSpinnerAreDrawnOnATerminal) {
  const std::string content = random_bytes_of(3 * 1024 * 1024, 11);
  const auto file = write_file("tty.bin", content);
  const TtyRun up = run_on_tty({"--server", server.url(), "upload", file.string(), "-p", "pw"},
                               work.path());
  ASSERT_EQ(up.exit_status, 0) << up.terminal;
  EXPECT_EQ(up.stdout_text.find('\r'), std::string::npos);  // the bar stays off stdout
  // The last state drawn: everything acknowledged, a full bar, then the end of the line.
  // The terminal turns the final line feed into "\r\n".
  ASSERT_TRUE(up.terminal.ends_with("\r\n")) << up.terminal;
  const std::string drawn = up.terminal.substr(0, up.terminal.size() - 2);
  const std::string last = drawn.substr(drawn.rfind('\r') + 1);
  EXPECT_TRUE(last.starts_with("uploading 3.00 MiB/3.00 MiB [" + std::string(40, '=') + "] "))
      << last;
  EXPECT_NE(last.find(" ETA "), std::string::npos) << last;

  const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);
  const TtyRun down =
      run_on_tty({"--server", server.url(), "download", drop_key, "-p", "pw"}, work.path() / "..");
  ASSERT_EQ(down.exit_status, 0) << down.terminal;
  EXPECT_NE(down.terminal.find("\rdownloading 3.00 MiB ["), std::string::npos) << down.terminal;
  EXPECT_NE(down.terminal.find("saved 3145728 bytes to tty.bin"), std::string::npos);
  std::filesystem::remove(work.path() / ".." / "tty.bin");
}

}  // namespace
}  // namespace hushpost::e2e
