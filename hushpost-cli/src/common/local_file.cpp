// POSIX file access for the commands.
#include "common/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "common/interrupt.hpp"
#include "common/utf8.hpp"

namespace hushpost {
namespace {

// Writes go to the OS in pieces of this size at most. On Linux 6.x a write of 2 MiB or
// more makes ext4 allocate large page-cache folios; on a VM whose free memory goes back
// to the host, filling those ran far slower than 1 MiB writes (bench/NOTES.md).
constexpr std::size_t WRITE_PIECE = std::size_t{1} << 20;

// Writes of at least DIRECT_PIECE bytes bypass the page cache, in pieces of that size.
// Through the page cache a VM writes fast while its free memory is warm and several
// times slower once that has gone back to the host; direct writes run at one steady
// speed in between (bench/NOTES.md). The download writes from a thread of its own while
// the next chunk arrives, so that steady cost is hidden behind the network and
// decryption.
constexpr std::size_t DIRECT_PIECE = std::size_t{8} << 20;
// Offsets, lengths and memory of direct writes are multiples of this; a file system that
// needs more refuses the write, and the file is written through the page cache instead.
constexpr std::size_t DIRECT_ALIGN = 4096;

bool aligned(std::uint64_t value) { return value % DIRECT_ALIGN == 0; }

Error os_error(int err) { return Error::msg(std::strerror(err)); }

}  // namespace

Result<crypto::Bytes> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno).context("reading " + path.string()));
  auto data = read_to_end(fd, path);
  ::close(fd);
  return data;
}

Result<crypto::Bytes> read_to_end(int fd, const std::filesystem::path& path) {
  return read_up_to(fd, SIZE_MAX, path);
}

Result<crypto::Bytes> read_up_to(int fd, std::size_t limit, const std::filesystem::path& path,
                                 crypto::MemorySource* memory) {
  const auto reading = [&](int err) {
    return fail(os_error(err).context("reading " + path.string()));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return reading(errno);
  // One byte more than the size, so the end shows as a read of 0 without growing.
  crypto::Bytes data = crypto::bytes_from(memory);
  data.resize(std::min(
      limit, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{65536}));
  std::size_t used = 0;
  while (used < limit) {
    if (used == data.size()) {
      crypto::Bytes bigger(data.get_allocator());
      bigger.reserve(std::min(limit, data.size() * 2));
      crypto::append_bytes(bigger, data);
      bigger.resize(bigger.capacity());
      data.swap(bigger);
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR && interrupted()) return fail(interruption());
      if (errno == EINTR) continue;
      return reading(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

mode_t current_umask() {
  // umask(2) can only be read by setting it, which races with threads that create files.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

std::string entry_name(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  // Without a working directory (removed), the path as given; reading it then fails.
  if (ec) whole = path;
  whole = whole.lexically_normal();
  if (!whole.has_filename()) whole = whole.parent_path();
  return whole.filename().string();
}

std::string file_name_utf8(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  return to_utf8_lossy(name);
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  return OutputFile(fd);
}

Result<OutputFile> OutputFile::standard_output() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  OutputFile file(fd);
  // The open file is shared with whoever started us: its flags are left as they are.
  file.direct_allowed_ = false;
  return file;
}

Result<OutputFile> OutputFile::create_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  return OutputFile(fd);
}

Result<OutputFile> OutputFile::open_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  OutputFile file(fd);
  if (!file.regular_) return fail(os_error(EINVAL));
  return file;
}

OutputFile::OutputFile(int fd) : fd_(fd) {
  struct stat st {};
  regular_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  direct_allowed_ = regular_;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::set_direct(bool on) noexcept {
  if (on == direct_set_) return true;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) != 0) {
    return false;
  }
  direct_set_ = on;
  return true;
}

Result<void> OutputFile::write_all(crypto::ByteView bytes) {
  while (!bytes.empty()) {
    const bool direct = direct_allowed_ && bytes.size() >= DIRECT_PIECE && aligned(position_) &&
                        aligned(reinterpret_cast<std::uintptr_t>(bytes.data()));
    if (!set_direct(direct)) {
      if (!direct) return fail(os_error(errno));
      direct_allowed_ = false;  // refused: everything goes through the page cache
      continue;
    }
    const std::size_t piece = direct ? DIRECT_PIECE : std::min(bytes.size(), WRITE_PIECE);
    const ssize_t n = ::write(fd_, bytes.data(), piece);
    if (n < 0) {
      if (errno == EINTR && interrupted()) return fail(interruption());
      if (errno == EINTR) continue;
      if (direct && errno == EINVAL) {
        direct_allowed_ = false;  // the file system wants other alignment, or none of it
        continue;
      }
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    position_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

void OutputFile::discard() {
  if (::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0) position_ = 0;
}

Result<void> OutputFile::resume_at(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail(os_error(errno));
  if (::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return fail(os_error(errno));
  position_ = length;
  return {};
}

Result<void> OutputFile::sync() {
  if (!regular_) return {};
  if (::fdatasync(fd_) != 0) return fail(os_error(errno));
  return {};
}

Result<void> OutputFile::set_permissions(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return fail(os_error(errno));
  return {};
}

Result<struct stat> OutputFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return st;
}

Result<std::uint64_t> OutputFile::space_available() const {
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Result<void> OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace hushpost
