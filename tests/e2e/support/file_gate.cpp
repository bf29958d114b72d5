// fanotify permission events: each access is answered, most at once, one when the test says.
#include "support/file_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace hushpost::e2e {
namespace {

namespace fs = std::filesystem;

// Blocks one chosen file access of a process until the test lets it go on. A listener thread reads
// fanotify permission events and allows them at once, unless hold has armed a pid and a match that
// accepts the access. That event's descriptor is kept unanswered, so the accessing process waits,
// until release, the next hold or the destructor answers it. mutex_ guards the state that both
// threads share.
constexpr std::uint64_t WATCHED = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD;

int new_group() { return ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY); }

fs::path path_of(int fd) {
  std::array<char, 4096> path{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
  return n > 0 ? fs::path(std::string(path.data(), static_cast<std::size_t>(n))) : fs::path();
}

}  // namespace

bool FileGate::available() {
  if (::geteuid() != 0) return false;
  const int fd = new_group();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

FileGate::FileGate(const fs::path& folder) {
  fanotify_ = new_group();
  if (fanotify_ < 0)
    throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    ::close(fanotify_);
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  watch(folder);
  listener_ = std::thread([this] { listen(); });
}

FileGate::~FileGate() {
  // Lets a held process go first; the byte then ends the listener's poll, and the descriptors
  // close only after the join because listen uses them.
  release();
  (void)!::write(stop_[1], "x", 1);
  listener_.join();
  for (int fd : {fanotify_, stop_[0], stop_[1]}) ::close(fd);
}

// The mark covers the folder and its direct children, not deeper levels, so a subfolder needs its
// own call.
void FileGate::watch(const fs::path& folder) {
  if (::fanotify_mark(fanotify_, FAN_MARK_ADD, WATCHED, AT_FDCWD, folder.c_str()) != 0) {
    throw std::runtime_error("fanotify_mark " + folder.string() + ": " + std::strerror(errno));
  }
}

std::optional<FileGate::Access> FileGate::hold(pid_t pid, Match match,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (held_fd_ >= 0) answer(std::exchange(held_fd_, -1));
  held_.reset();
  pid_ = pid;
  match_ = std::move(match);
  // Waiting frees mutex_ so that the listener can record a match. On timeout held_ stays empty,
  // and clearing pid_ lets later accesses through.
  changed_.wait_for(lock, timeout, [&] { return held_.has_value(); });
  pid_ = 0;
  return held_;
}

void FileGate::release() {
  std::lock_guard lock(mutex_);
  if (held_fd_ >= 0) answer(std::exchange(held_fd_, -1));
  held_.reset();
}

// The kernel finds the waiting event by this descriptor number, so it is closed only after the
// response is written.
void FileGate::answer(int event_fd) {
  const fanotify_response response{event_fd, FAN_ALLOW};
  (void)!::write(fanotify_, &response, sizeof response);
  ::close(event_fd);
}

void FileGate::listen() {
  alignas(fanotify_event_metadata) std::array<char, 8192> buffer{};
  for (;;) {
    pollfd fds[] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(fanotify_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
    for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
      // A queue overflow event carries no descriptor, so there is nothing to answer or close.
      if (event->fd < 0) continue;
      std::lock_guard lock(mutex_);
      if (pid_ != 0 && event->pid == pid_ && !held_) {
        Access access{path_of(event->fd), (event->mask & FAN_ACCESS_PERM) != 0};
        if (match_(access)) {
          held_ = std::move(access);
          held_fd_ = event->fd;
          changed_.notify_all();
          // Skips the answer below: held_fd_ now owns the descriptor and the process stays
          // blocked.
          continue;
        }
      }
      answer(event->fd);
    }
  }
}

}  // namespace hushpost::e2e
