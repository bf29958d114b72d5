// POSIX implementation of the crash-safe writes.
#include "durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ids.hpp"

namespace hushpost::devserver {

namespace {
// Writes a file so that a crash leaves either the old content or the new under its name. The data
// goes to a temporary file in the same directory, is synced and closed, and is then renamed over
// the target, after which the directory is synced so that the rename itself lasts. That order is
// what gives the guarantee. Failures come back as text with the path and the system's error.
std::string errno_text(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// Closes the descriptor when the scope ends, whatever path leaves it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Closes now and reports the error close() gives (it may carry a late write error).
  [[nodiscard]] int close_now() noexcept {
    const int rc = ::close(fd_);
    // Cleared even when close() fails, so the destructor does not close a number that may since
    // belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // write() may take only part of the data, so the loop goes on with the rest: 10 bytes with 4
    // written leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

IoResult<void> sync_directory(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return tl::unexpected(errno_text("open directory", dir, errno));
  }
  if (::fsync(fd.get()) != 0) {
    return tl::unexpected(errno_text("fsync directory", dir, errno));
  }
  return {};
}

IoResult<void> write_file_durably(const std::filesystem::path& dir, std::string_view name,
                                  std::string_view data) {
  const auto suffix = new_id();
  if (!suffix) {
    return tl::unexpected(std::string("rng failed"));
  }
  const auto temp = dir / (std::string(TEMP_PREFIX) + *suffix);
  const auto target = dir / name;
  // O_EXCL refuses a name that already exists, so another writer's file is not overwritten. Mode
  // 0600 leaves access to the owner alone.
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return tl::unexpected(errno_text("create", temp, errno));
  }
  auto fail = [&temp](const std::string& what) -> IoResult<void> {
    // Saved first, because unlink() may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(errno_text(what, temp, err));
  };
  if (!write_all(fd.get(), data)) {
    return fail("write");
  }
  if (::fsync(fd.get()) != 0) {
    return fail("fsync");
  }
  if (fd.close_now() != 0) {
    return fail("close");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return fail("rename");
  }
  // An error from here does not undo the rename: the target may already hold the new data.
  return sync_directory(dir);
}

IoResult<std::string> read_whole_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return tl::unexpected(errno_text("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(errno_text("stat", path, errno));
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(errno_text("read", path, errno));
    }
    // End of file before the size fstat gave is an error, not a short result. Bytes appended after
    // fstat are not read.
    if (n == 0) {
      return tl::unexpected("read " + path.string() + ": file shrank while reading");
    }
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace hushpost::devserver
