// posix_spawn with pipes, read through poll so neither stream can fill up and stall the child.
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace hushpost::e2e {

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts child processes and collects their output, exit and signals. run() picks a HOME, wraps
// the command for another user or umask, makes pipes, starts the child through spawn_process(),
// moves data with poll until both output pipes end, and leaves the reaping to wait_process(). A
// descriptor of -1 means closed or absent throughout, and the poll loop ends on that. System call
// failures during setup become exceptions here, with the error number passed in so that both errno
// and returned codes work.
[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

// The static is initialised once even when several threads arrive together. With the signal
// ignored, writing to a pipe without a reader fails with EPIPE, which run() handles.
void ignore_sigpipe() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Both ends close on exec; the child gets its end through dup2.
std::pair<int, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    fail("pipe2", errno);
  }
  return {fds[0], fds[1]};
}

// Setting the descriptor to -1 makes a second call harmless, so cleanup code can pass descriptors
// that may already be closed.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// posix_spawn does no search of its own, so a bare name is tried in each CLEAN_PATH folder in
// turn: "sh" becomes /usr/local/bin/sh if that can be executed, else /usr/bin/sh, and so on. A
// name found nowhere comes back unchanged.
fs::path resolve(const fs::path& binary) {
  if (binary.string().find('/') != std::string::npos) {
    return binary;
  }
  std::string_view dirs = CLEAN_PATH;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / binary;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // After the last folder there is no colon; the view becomes empty and ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return binary;
}

// Owns the file actions and attributes of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};
// The program and arguments that start `binary` as the options say: through setpriv for
// another user and through sh for another umask (both leave the program's own argv as is).
std::pair<fs::path, std::vector<std::string>> wrapped_command(const fs::path& binary,
                                                              const std::vector<std::string>& args,
                                                              const RunOptions& options) {
  std::vector<std::string> prefix;
  // setpriv comes before the shell, so the umask is set by a process that already runs as the
  // other user.
  if (options.user) {
    prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(options.user->uid),
              "--regid=" + std::to_string(options.user->gid), "--clear-groups", "--"};
  }
  if (options.umask) {
    char mask[8];
    // Octal text for the shell: a mask of 027 gives "027", and 0 gives "000".
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(*options.umask));
    // The shell takes the first word after the script as $0 and the rest as "$@", so arguments
    // with spaces or quotes pass through unparsed. The exec keeps the pid, which on_start and the
    // kill on timeout rely on.
    prefix.insert(prefix.end(),
                  {"/bin/sh", "-c", std::string("umask ") + mask + " && exec \"$0\" \"$@\""});
  }
  if (prefix.empty()) return {binary, args};
  // The first word is left out because spawn_process() puts the program's path in argv[0] itself.
  std::vector<std::string> full(prefix.begin() + 1, prefix.end());
  // Looked up here, so a PATH given in the options does not change which program the wrapper
  // starts.
  full.push_back(resolve(binary).string());
  full.insert(full.end(), args.begin(), args.end());
  return {prefix.front(), full};
}
}  // namespace

bool can_switch_user() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::vector<std::string> clean_environment(
    const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.string()},
                                                           {"PATH", CLEAN_PATH}};
  // An earlier variable of the same name is dropped before the new one is added, so with
  // duplicates the last one wins and no name appears twice.
  for (const auto& added : extra) {
    std::erase_if(vars, [&added](const auto& var) { return var.first == added.first; });
    vars.push_back(added);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) {
    env.push_back(name + "=" + value);
  }
  return env;
}

pid_t spawn_process(const SpawnRequest& request) {
  ignore_sigpipe();
  SpawnSetup setup;
  // dup2 gives the target a copy without the close-on-exec flag, so the child keeps that one while
  // the pipe's own descriptors close at exec.
  auto redirect = [&setup](int fd, int target, int open_flags) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&setup.actions_, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", open_flags, 0);
    }
  };
  redirect(request.stdin_fd, STDIN_FILENO, O_RDONLY);
  redirect(request.stdout_fd, STDOUT_FILENO, O_WRONLY);
  redirect(request.stderr_fd, STDERR_FILENO, O_WRONLY);
  if (!request.cwd.empty()) {
    // The child changes folder before the exec, so a relative binary path containing a slash is
    // looked up from cwd, not from the caller's folder.
    posix_spawn_file_actions_addchdir_np(&setup.actions_, request.cwd.c_str());
  }

  // The test process may block or ignore signals (SIGPIPE above); the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  // A session of its own: no controlling terminal, so hushpost's prompt is never opened on
  // the terminal the tests run from.
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  const fs::path binary = resolve(request.binary);
  std::vector<std::string> argv_text = {binary.string()};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  // These pointers lead into the strings of argv_text and env_text; neither vector may change or
  // go away before posix_spawn returns.
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text = request.env;
  std::vector<char*> envp;
  for (auto& var : env_text) {
    envp.push_back(var.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence rc goes to fail().
  const int rc =
      posix_spawn(&pid, binary.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
  if (rc != 0) {
    fail("cannot start " + binary.string(), rc);
  }
  return pid;
}

std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no time limit, so it is asked without blocking every 5 ms. It is asked before
    // the deadline is checked: even with a timeout of 0, a child that has already ended reports
    // its own status.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // This wait blocks, so the killed child is reaped before returning. A child that ended just
      // before the kill still gives its own status.
      while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
          return std::nullopt;
        }
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult run(const fs::path& binary, const std::vector<std::string>& args,
              const RunOptions& options) {
  // Lives until run() returns, so the folder outlasts the reaped child and is removed on
  // exceptions too.
  std::optional<TempDir> own_home;
  fs::path home = options.home;
  if (home.empty()) {
    own_home.emplace("hushpost-home");
    home = own_home->path();
    // The fresh folder belongs to the test's user with mode 0700; without the change of owner the
    // other user could not even enter it.
    if (options.user && ::chown(home.c_str(), options.user->uid, options.user->gid) != 0) {
      fail("chown " + home.string(), errno);
    }
  }
  const auto [program, program_args] = wrapped_command(binary, args, options);

  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  int in_read = -1;
  int in_write = -1;
  // The write end must not block: poll reports room for some bytes, while a blocking write of a
  // large input would wait for all of it and leave the outputs unread.
  if (options.stdin_data) {
    std::tie(in_read, in_write) = make_pipe();
    ::fcntl(in_write, F_SETFL, O_NONBLOCK);
  }

  pid_t pid = -1;
  try {
    pid = spawn_process(SpawnRequest{program, program_args, clean_environment(home, options.env),
                                     options.cwd, in_read, out_write, err_write});
  } catch (...) {
    // No child exists to use the pipes here, so all six ends are closed before the exception goes
    // on.
    for (int* fd : {&out_read, &out_write, &err_read, &err_write, &in_read, &in_write}) {
      close_fd(*fd);
    }
    throw;
  }
  // While the parent held a write end, reading would never reach the end of the stream and the
  // loop below would not finish.
  close_fd(out_write);
  close_fd(err_write);
  close_fd(in_read);
  if (options.on_start) options.on_start(pid);

  RunResult result;
  std::string_view pending_input = options.stdin_data ? *options.stdin_data : std::string_view();
  std::optional<Clock::time_point> deadline;
  // The clock starts after on_start returns, so time spent in that callback is not counted.
  if (options.timeout) {
    deadline = Clock::now() + *options.timeout;
  }
  // After a kill, output still in the pipes is read for a short while; a grandchild that kept
  // them open cannot hold the test.
  constexpr auto DRAIN = std::chrono::seconds(5);

  // Only the outputs keep the loop going; input the child has not taken by then is dropped.
  while (out_read >= 0 || err_read >= 0) {
    // Closing is what tells the child its input has ended. An empty stdin_data closes on the first
    // pass, before anything is written.
    if (in_write >= 0 && pending_input.empty()) {
      close_fd(in_write);
    }
    std::vector<pollfd> fds;
    for (int fd : {out_read, err_read}) {
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
      }
    }
    if (in_write >= 0) {
      fds.push_back({in_write, POLLOUT, 0});
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The deadline serves twice. With a limit of 200 ms, the first expiry kills the child at
      // about 200 ms and moves the deadline 5 s on; the second, at about 5.2 s, gives up on pipes
      // that are still open.
      if (left.count() <= 0) {
        if (result.timed_out) {
          break;  // drained long enough
        }
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        deadline = Clock::now() + DRAIN;
        continue;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      ::kill(pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      // A hang-up or error also sets revents, so the read or write below runs and finds the end of
      // the stream or the error.
      if (p.revents == 0) {
        continue;
      }
      if (p.fd == in_write) {
        const ssize_t n = ::write(in_write, pending_input.data(), pending_input.size());
        if (n > 0) {
          // A write may take only part of the input; the view moves past what was taken and the
          // rest waits for the next pass.
          pending_input.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          close_fd(in_write);  // the child stopped reading
        }
        continue;
      }
      char buffer[65536];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out_read ? result.stdout_text : result.stderr_text)
            .append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(p.fd == out_read ? out_read : err_read);
      }
    }
  }
  for (int* fd : {&out_read, &err_read, &in_write}) {
    close_fd(*fd);
  }

  // The pipes are closed: the child has exited or is about to. It gets what is left of its
  // time limit; a killed one is reaped at once.
  auto wait_limit = std::chrono::milliseconds(std::chrono::hours(24));
  if (result.timed_out) {
    wait_limit = std::chrono::milliseconds(0);
  } else if (deadline) {
    wait_limit =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
  }
  const auto status = wait_process(pid, wait_limit);
  // A child can close both outputs and keep running, so the loop ends early and wait_process()
  // does the killing. SIGKILL past the deadline marks that case; SIGKILL before it is reported as
  // an ordinary signal.
  if (status && !result.timed_out && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL &&
      deadline && Clock::now() >= *deadline) {
    result.timed_out = true;
  }
  // If waiting failed, neither branch runs and the result keeps -1 and 0.
  if (status && WIFEXITED(*status)) {
    result.exit_status = WEXITSTATUS(*status);
  } else if (status && WIFSIGNALED(*status)) {
    result.term_signal = WTERMSIG(*status);
  }
  return result;
}

}  // namespace hushpost::e2e
