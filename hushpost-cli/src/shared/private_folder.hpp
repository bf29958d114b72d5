// The private folder an archive is unpacked in before its entries move into place: made
// with mode 0700 inside the target, under a hidden name that no entry can take; moving
// names out of it without replacing anything; and removing it with all it holds without
// following a link. Thread safety: plain functions and owners; WorkingDirectory changes
// the process's working directory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hushpost {

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd();
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

struct PrivateFolder {
  std::string name;  // in the folder it was made in
  UniqueFd fd;
};

// A new folder of mode 0700 (whatever the umask) in `folder`, named ".hushpost-" and 12 random
// hex digits, as mkdtemp makes one. Failures come under "making a private folder".
[[nodiscard]] Result<PrivateFolder> make_private_folder(int folder);

// Moves `name` from folder `from` to folder `to` without replacing anything there: renameat2's
// RENAME_NOREPLACE, or, where the file system does not offer it, a hard link (a file) or a new
// empty folder that the rename then takes the place of (a folder). Returns 0 or the errno
// (EEXIST when the name is taken).
[[nodiscard]] int move_no_replace(int from, int to, const std::string& name);

// Removes folder `name` of `parent` with everything in it, following no link; the paths (from
// `parent`) of what could not be removed. Only the folder being emptied is held open, so any
// depth takes two descriptors.
[[nodiscard]] std::vector<std::string> remove_tree(int parent, const std::string& name);

// The working directory moved to a folder, and back when this ends.
class WorkingDirectory {
 public:
  // The OS's error when it cannot move.
  [[nodiscard]] static Result<WorkingDirectory> enter(int folder);
  WorkingDirectory(WorkingDirectory&&) noexcept = default;
  WorkingDirectory& operator=(WorkingDirectory&&) = delete;
  ~WorkingDirectory();

 private:
  explicit WorkingDirectory(UniqueFd back) : back_(std::move(back)) {}
  UniqueFd back_;
};

}  // namespace hushpost
