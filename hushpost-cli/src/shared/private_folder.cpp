// Making, emptying and leaving the private folder of an extraction, relative to open folders.
#include "shared/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/hex.hpp"
#include "hushpost/random.hpp"

namespace hushpost {
namespace {

// Tries at a free name, as mkdtemp makes.
constexpr int PRIVATE_FOLDER_TRIES = 100;
constexpr int OPEN_FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// The names in a folder, without "." and "..": folders apart from the rest.
struct Listing {
  std::vector<std::string> folders, others;
};

Listing list_folder(int folder) {
  Listing out;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder =
          ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    (is_folder ? out.folders : out.others).emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PrivateFolder> make_private_folder(int folder) {
  const auto failed = [](int err) {
    return fail(os_error(err).context("making a private folder"));
  };
  for (int i = 0; i < PRIVATE_FOLDER_TRIES; ++i) {
    std::uint8_t random[6] = {};
    if (!crypto::fill_random(random)) return failed(EIO);
    std::string name = ".hushpost-" + lower_hex(random);
    if (::mkdirat(folder, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    UniqueFd fd(::openat(folder, name.c_str(), OPEN_FOLDER));
    // The umask may have taken some of the owner's bits.
    if (!fd.valid() || ::fchmod(fd.get(), 0700) != 0) {
      const int err = errno;
      (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
      return failed(err);
    }
    return PrivateFolder{std::move(name), std::move(fd)};
  }
  return failed(EEXIST);
}

int move_no_replace(int from, int to, const std::string& name) {
  const char* n = name.c_str();
  if (::renameat2(from, n, to, n, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(from, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // A folder replaces only an empty folder: the one made here, if no one else's is there.
    if (::mkdirat(to, n, 0700) != 0) return errno;
    if (::renameat(from, n, to, n) != 0) {
      const int err = errno;
      (void)::unlinkat(to, n, AT_REMOVEDIR);
      return err;
    }
    return 0;
  }
  if (::linkat(from, n, to, n, 0) != 0) return errno;
  (void)::unlinkat(from, n, 0);
  return 0;
}

std::vector<std::string> remove_tree(int parent, const std::string& name) {
  struct Level {
    std::string name;
    std::vector<std::string> folders;  // still to remove
  };
  std::vector<std::string> left;
  std::vector<Level> levels;
  const auto path_of = [&](const std::string& last) {
    std::string path;
    for (const Level& level : levels) path += level.name + "/";
    return path + last;
  };
  UniqueFd current(::openat(parent, name.c_str(), OPEN_FOLDER));
  if (!current.valid()) {
    if (errno != ENOENT) left.push_back(name);
    return left;
  }
  // On entering a folder everything but its folders goes at once; a folder the archive made
  // read-only is opened up first, as it is ours.
  const auto enter = [&](std::string folder_name) {
    (void)::fchmod(current.get(), 0700);
    Listing listing = list_folder(current.get());
    levels.push_back(Level{std::move(folder_name), std::move(listing.folders)});
    for (const std::string& other : listing.others) {
      if (::unlinkat(current.get(), other.c_str(), 0) != 0) left.push_back(path_of(other));
    }
  };
  enter(name);
  while (!levels.empty()) {
    if (!levels.back().folders.empty()) {
      std::string sub = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      UniqueFd child(::openat(current.get(), sub.c_str(), OPEN_FOLDER));
      if (!child.valid()) {
        left.push_back(path_of(sub));
        continue;
      }
      current = std::move(child);
      enter(std::move(sub));
      continue;
    }
    // Emptied: up one level, and removed from there.
    const std::string done = std::move(levels.back().name);
    levels.pop_back();
    current = UniqueFd(levels.empty()
                           ? ::fcntl(parent, F_DUPFD_CLOEXEC, 0)
                           : ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
      left.push_back(path_of(done));
      break;
    }
    if (::unlinkat(current.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY) {
      left.push_back(path_of(done));
    }
  }
  return left;
}

Result<WorkingDirectory> WorkingDirectory::enter(int folder) {
  UniqueFd back(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!back.valid() || ::fchdir(folder) != 0) return fail(os_error(errno));
  return WorkingDirectory(std::move(back));
}

WorkingDirectory::~WorkingDirectory() {
  if (back_.valid()) (void)::fchdir(back_.get());
}

}  // namespace hushpost
