// Running programs for end-to-end tests: run() starts a binary with a clean environment and
// collects its exit status, standard output and standard error; spawn_process() is the
// building block for programs that keep running (the local service). Thread safety: run() may
// be called from several threads at once. Both ignore SIGPIPE in the calling process from the
// first call on, so a child that exits before reading its input cannot end the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hushpost::e2e {

inline constexpr const char* CLEAN_PATH = "/usr/local/bin:/usr/bin:/bin";

// Another user of the machine, for tests of what one user's files can do to another's run.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};
// Two users that are not root and share no group: the one a test plays the victim with and
// the one it plays the attacker with (nobody).
inline constexpr OtherUser VICTIM{1000, 1000};
inline constexpr OtherUser ATTACKER{65534, 65534};

// True when the tests may start programs as another user (they run as root).
[[nodiscard]] bool can_switch_user();

struct RunOptions {
  // The child's working directory; empty: the test's own.
  std::filesystem::path cwd;
  // HOME of the child; empty: a fresh temporary directory, removed when run() returns.
  std::filesystem::path home;
  // Added to the environment, which otherwise holds only HOME and PATH (so no proxy variable
  // reaches the child unless a test puts it here). A name given here replaces HOME or PATH.
  std::vector<std::pair<std::string, std::string>> env;
  // Written to the child's standard input, which then ends; without it stdin is /dev/null.
  std::optional<std::string> stdin_data;
  // The child is killed (SIGKILL) when it runs longer; nullopt waits for ever.
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(120);
  // Runs the child as this user, with no supplementary groups (the test must run as root;
  // see can_switch_user). A HOME made by run() is then given to that user; folders the test
  // hands the child must be traversable by it.
  std::optional<OtherUser> user;
  // The child's file mode creation mask; nullopt: the test's own.
  std::optional<mode_t> umask;
  // Told the child's pid as soon as it runs (on run()'s thread, before any output is read),
  // for a test that signals it from another thread while run() collects its output. With
  // `user` or `umask` it is the pid the program keeps once the wrapper has exec'd it.
  std::function<void(pid_t)> on_start;
};

struct RunResult {
  int exit_status = -1;  // the exit code; -1 when a signal ended the child
  int term_signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs binary (a path, or a name looked up in CLEAN_PATH) with args and waits for it. Throws
// std::runtime_error when the program cannot be started.
[[nodiscard]] RunResult run(const std::filesystem::path& binary,
                            const std::vector<std::string>& args, const RunOptions& options = {});

// The environment run() gives a child: HOME, PATH and the extras, as NAME=value texts.
[[nodiscard]] std::vector<std::string> clean_environment(
    const std::filesystem::path& home,
    const std::vector<std::pair<std::string, std::string>>& extra = {});

struct SpawnRequest {
  std::filesystem::path binary;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::filesystem::path cwd;  // empty: the caller's
  int stdin_fd = -1;          // -1: /dev/null
  int stdout_fd = -1;         // -1: /dev/null
  int stderr_fd = -1;         // -1: /dev/null
};

// Starts the program with the signal mask cleared and common signals at their defaults, and
// returns its pid. Throws std::runtime_error when it cannot be started.
[[nodiscard]] pid_t spawn_process(const SpawnRequest& request);

// Waits for the child; after timeout it is killed with SIGKILL and reaped. Returns the raw wait
// status, or nullopt if waiting failed.
[[nodiscard]] std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace hushpost::e2e
