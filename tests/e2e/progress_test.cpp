// The displays drawn when standard error is a terminal (the upload's preparation line and
// bar, the download spinner), and Ctrl-C in the middle of a transfer.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "hushpost_fixture.hpp"
#include "pseudo_terminal.hpp"

namespace hushpost::e2e {
namespace {

struct TtyRun {
  int exit_status = -1;
  std::string stdout_text;
  std::string terminal;  // what was drawn on standard error
};

// Runs hushpost with standard error on a pseudo-terminal of `columns` (wide enough for
// every display line whole, unless told) and standard output on a pipe.
TtyRun run_on_tty(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  unsigned short columns = 120) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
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

// What is drawn before the sender's closing lines: the displays.
std::string displays_of(const std::string& terminal) {
  return terminal.substr(0, terminal.find("The drop expires "));
}

TEST_F(Progress, BarAndSpinnerAreDrawnOnATerminal) {
  const std::string content = random_bytes_of(3 * 1024 * 1024, 11);
  const auto file = write_file("tty.bin", content);
  const TtyRun up =
      run_on_tty({"--server", server.url(), "upload", file.string(), "-p", PASSWORD}, work.path());
  ASSERT_EQ(up.exit_status, 0) << up.terminal;
  EXPECT_EQ(up.stdout_text.find('\r'), std::string::npos);  // the bar stays off stdout
  // The last state drawn: everything acknowledged, a full bar, then the end of the line.
  // The terminal turns the final line feed into "\r\n".
  const std::string displays = displays_of(up.terminal);
  ASSERT_TRUE(displays.ends_with("\r\n")) << up.terminal;
  const std::string drawn = displays.substr(0, displays.size() - 2);
  const std::string last = drawn.substr(drawn.rfind('\r') + 1);
  EXPECT_TRUE(last.starts_with("uploading 3.00 MiB/3.00 MiB [" + std::string(40, '=') + "] "))
      << last;
  EXPECT_NE(last.find(" ETA "), std::string::npos) << last;

  const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);
  // Saved in a folder of its own (the sent file's name is taken in the work folder), which
  // is also the download's HOME: nothing is written outside the test's folders.
  const std::filesystem::path received = work.path() / "received";
  std::filesystem::create_directories(received);
  const TtyRun down =
      run_on_tty({"--server", server.url(), "download", drop_key, "-p", PASSWORD}, received);
  ASSERT_EQ(down.exit_status, 0) << down.terminal;
  // The drop's size is known: a bar over it, full at the end.
  EXPECT_NE(
      down.terminal.find("\rdownloading 3.00 MiB/3.00 MiB [" + std::string(40, '=') + "] 100% "),
      std::string::npos)
      << down.terminal;
  EXPECT_NE(down.terminal.find("saved 3145728 bytes to tty.bin"), std::string::npos);
  EXPECT_EQ(read_file(received / "tty.bin"), content);
}

// After the upload, the sender's terminal says until when and how often the drop can be
// fetched, and gives the receiver's command ready to copy.
TEST_F(Progress, SenderIsToldWhatToPassOn) {
  const auto file = write_file("handed.txt", "for the receiver");
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string uses;
  };
  const Case cases[] = {
      {"single use, 30 minutes", {"-e", "30m"}, "(in 30m) and can be downloaded once."},
      {"multi-use, a day", {"--multi-use"}, "(in 24h 00m) and can be downloaded up to 200 times."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--server",    server.url(), "upload",
                                  file.string(), "-p",         PASSWORD};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TtyRun up = run_on_tty(args, work.path());
    ASSERT_EQ(up.exit_status, 0) << up.terminal;
    const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);
    const std::size_t lines = up.terminal.find("The drop expires ");
    ASSERT_NE(lines, std::string::npos) << up.terminal;
    const std::string told = up.terminal.substr(lines);
    EXPECT_NE(told.find(c.uses + "\r\n"), std::string::npos) << told;
    EXPECT_TRUE(
        told.ends_with("The receiver needs the password and this command:\r\n  hushpost -s " +
                       server.url() + " download " + drop_key + "\r\n"))
        << told;
  }
}

// The display lines drawn on `terminal`, each as it was last drawn before the next "\r",
// and how many lines of `label` ended (a display keeps to one line, ended once).
struct Drawn {
  std::vector<std::string> lines;
  std::size_t ended_lines = 0;
};
Drawn display_lines(const std::string& terminal, const std::string& label) {
  Drawn drawn;
  std::size_t start = 0;
  while (start < terminal.size()) {
    std::size_t end = terminal.find('\n', start);
    if (end == std::string::npos) end = terminal.size();
    const std::string line = terminal.substr(start, end - start);
    std::size_t at = 0;
    bool labelled = false;
    while (at <= line.size()) {
      std::size_t next = line.find('\r', at);
      if (next == std::string::npos) next = line.size();
      std::string piece = line.substr(at, next - at);
      if (const std::size_t erase = piece.find("\x1b[K"); erase != std::string::npos) {
        piece.resize(erase);
      }
      for (const char* display : {"compressing", "deriving key", "uploading", "downloading"}) {
        if (piece.starts_with(display)) drawn.lines.push_back(piece);
      }
      labelled = labelled || piece.starts_with(label);
      at = next + 1;
    }
    if (labelled && end < terminal.size()) ++drawn.ended_lines;
    start = end + 1;
  }
  return drawn;
}

// At 40, 60, 80 and 120 columns every display line is narrower than the terminal, so none
// wraps, and the bar of each transfer ends up on one line of its own.
TEST_F(Progress, DisplaysFitTheTerminal) {
  const std::string content = text_of(40000);  // compressed: its total says so
  const auto file = write_file("fits.log", content);
  for (const unsigned short columns : std::initializer_list<unsigned short>{40, 60, 80, 120}) {
    SCOPED_TRACE(columns);
    const TtyRun up = run_on_tty(
        {"--server", server.url(), "upload", file.string(), "-p", PASSWORD}, work.path(), columns);
    ASSERT_EQ(up.exit_status, 0) << up.terminal;
    const Drawn sent = display_lines(up.terminal, "uploading");
    EXPECT_EQ(sent.ended_lines, 1u) << up.terminal;
    ASSERT_FALSE(sent.lines.empty()) << up.terminal;
    for (const std::string& line : sent.lines) EXPECT_LT(line.size(), columns) << line;
    if (columns >= 120) {
      EXPECT_NE(sent.lines.back().find(" compressed from "), std::string::npos)
          << sent.lines.back();
    }
    EXPECT_TRUE(sent.lines.back().find("100%") != std::string::npos) << sent.lines.back();

    const std::filesystem::path received = work.path() / ("received-" + std::to_string(columns));
    std::filesystem::create_directories(received);
    const std::string drop_key = up.stdout_text.substr(0, up.stdout_text.size() - 1);
    const TtyRun down = run_on_tty({"--server", server.url(), "download", drop_key, "-p", PASSWORD},
                                   received, columns);
    ASSERT_EQ(down.exit_status, 0) << down.terminal;
    const Drawn got = display_lines(down.terminal, "downloading");
    EXPECT_EQ(got.ended_lines, 1u) << down.terminal;
    ASSERT_FALSE(got.lines.empty()) << down.terminal;
    for (const std::string& line : got.lines) EXPECT_LT(line.size(), columns) << line;
    EXPECT_NE(got.lines.back().find("downloading"), std::string::npos);
    EXPECT_NE(got.lines.back().find("100%"), std::string::npos) << got.lines.back();
    EXPECT_EQ(read_file(received / "fits.log"), content);
  }
}

TEST_F(Progress, PreparationLineComesBeforeTheTransferBar) {
  const std::string content = random_bytes_of(9 * 1024 * 1024, 12);
  const auto file = write_file("prepared.bin", content);
  const TtyRun up =
      run_on_tty({"--server", server.url(), "upload", file.string(), "-p", PASSWORD}, work.path());
  ASSERT_EQ(up.exit_status, 0) << up.terminal;
  const std::string t = displays_of(up.terminal);
  // The first pass's line is drawn at once, then erased before the transfer bar starts on it.
  const std::string first_state = "\rcompressing 0 B/9.00 MiB [>" + std::string(39, ' ') + "] ";
  const std::size_t compressing = t.find(first_state);
  const std::size_t erased = t.rfind("\r\x1b[K", t.find("\ruploading "));
  const std::size_t uploading = t.find("\ruploading ");
  ASSERT_NE(compressing, std::string::npos) << t;
  ASSERT_NE(uploading, std::string::npos) << t;
  EXPECT_LT(compressing, erased) << t;
  EXPECT_EQ(erased + 4, t.find('\r', erased + 1)) << "nothing drawn between: " << t;
  // Nothing of the preparation is left after the transfer bar starts.
  EXPECT_EQ(t.find("compressing", uploading), std::string::npos) << t;
  EXPECT_EQ(t.find("deriving key", uploading), std::string::npos) << t;
  const std::string last = t.substr(t.rfind('\r', t.size() - 3) + 1);
  EXPECT_TRUE(last.starts_with("uploading 9.00 MiB/9.00 MiB [" + std::string(40, '=') + "] "))
      << last;

  // Without a terminal, standard error stays empty: scripts see only the drop key.
  const RunResult piped = hushpost({"upload", file.string(), "-p", "pw"});
  ASSERT_EQ(piped.exit_status, 0) << piped.stderr_text;
  EXPECT_EQ(piped.stderr_text, "");
  EXPECT_EQ(piped.stdout_text.find('\r'), std::string::npos);
}

// Ctrl-C while a chunk request waits on a slow service: the program ends at once with status
// 130, its display finished on a line of its own, and it sends nothing more.
TEST_F(Progress, CtrlCEndsATransferAndSendsNothingMore) {
  const std::string content = random_bytes_of(64 * 1024, 13);
  const std::string drop_key = upload("interrupted.bin", content);
  const std::filesystem::path received = work.path() / "received";
  std::filesystem::create_directories(received);
  const auto file = write_file("sent.bin", content);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::string slow_method;
    std::string slow_path;
    std::string display;
    std::string kept;  // the line that follows the display: what an interrupted run kept
  };
  const Case cases[] = {
      {"upload", {"upload", file.string(), "-p", "pw"}, work.path(), "PUT",
       "/v2/upload/chunk/0", "uploading ",
       "upload state kept (0 of 1 chunks sent); run the same command again to continue\r\n"},
      {"download", {"download", drop_key, "-p", PASSWORD}, received, "GET",
       "/v2/download/chunk/0", "downloading ",
       "partial download kept in interrupted.bin.part; run the same command again to resume\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.add_fault({{"method", c.slow_method},
                      {"path_prefix", c.slow_path},
                      {"action", "delay"},
                      {"delay_ms", 6000}});
    std::vector<std::string> args{"--server", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::size_t earlier = requests_to(c.slow_path).size();
    Terminal session(args, c.cwd);
    for (int i = 0; i < 500 && requests_to(c.slow_path).size() == earlier; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(requests_to(c.slow_path).size(), earlier + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sent_before = server.requests().size();

    const auto pressed = std::chrono::steady_clock::now();
    session.type("\x03");
    EXPECT_EQ(session.finish(), 130) << session.screen();
    // Long before the slow reply would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(3));

    // The display's last state, redrawn whole after the echoed ^C, then the end of its line,
    // and one line of what it kept.
    ASSERT_TRUE(session.screen().ends_with(c.kept)) << session.screen();
    const std::string screen =
        session.screen().substr(0, session.screen().size() - c.kept.size());
    ASSERT_TRUE(screen.ends_with("\x1b[K\r\n")) << screen;
    const std::string last = screen.substr(screen.rfind('\r', screen.size() - 3) + 1);
    EXPECT_TRUE(last.starts_with(c.display)) << testing::PrintToString(screen);
    EXPECT_EQ(screen.find("Error"), std::string::npos) << screen;

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.requests().size(), sent_before);
  }
  // The download failed at its first chunk: an empty partial file, nothing under the name.
  EXPECT_EQ(std::filesystem::file_size(received / "interrupted.bin.part"), 0u);
  EXPECT_FALSE(std::filesystem::exists(received / "interrupted.bin"));
  EXPECT_TRUE(requests_to("/v2/upload/finalize").size() == 1u);  // only the setup's upload
  EXPECT_TRUE(requests_to("/v2/download/complete").empty());
}

}  // namespace
}  // namespace hushpost::e2e
