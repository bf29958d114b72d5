// FileGate: holds another process in an exact step, for tests of what happens when a signal
// or another user's action lands there. A fanotify listener (root only) sees every open and
// read of the files and folders directly inside the watched folders; the first one by the
// process under test that the test asks for is held (the process waits in that system call)
// until the test releases it, and every other goes on at once. Thread safety: the listener
// runs on a thread of its own; the methods belong to the owning thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hushpost::e2e {

class FileGate {
 public:
  // What the process did: opened (a file or a folder) or read the file at `path`.
  struct Access {
    std::filesystem::path path;
    bool read = false;
  };
  using Match = std::function<bool(const Access&)>;

  // True when the kernel lets this process hold others' accesses (root, fanotify with
  // permission events).
  [[nodiscard]] static bool available();

  // Watches the entries directly inside `folder` (and the folder itself). Throws
  // std::runtime_error when fanotify refuses.
  explicit FileGate(const std::filesystem::path& folder);
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;
  // Lets any held access go on.
  ~FileGate();

  // Watches another folder too, such as one that appeared since (while an access is held).
  void watch(const std::filesystem::path& folder);

  // Holds the next access of process `pid` for which `match` is true; waits up to `timeout`
  // for it. Returns what was held, or nothing when it did not come.
  std::optional<Access> hold(pid_t pid, Match match, std::chrono::milliseconds timeout);
  // Lets the held access go on.
  void release();

 private:
  void listen();
  void answer(int event_fd);

  int fanotify_ = -1;
  int stop_[2] = {-1, -1};  // written to end the listener
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t pid_ = 0;  // whose access to hold, 0 for none
  Match match_;
  std::optional<Access> held_;
  int held_fd_ = -1;
  std::thread listener_;
};

}  // namespace hushpost::e2e
