// Partial files and moving the finished file into place.
#include "download/download_target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/hex.hpp"
#include "common/interrupt.hpp"
#include "common/printable.hpp"
#include "download/saved_name.hpp"
#include "hushpost/random.hpp"
#include "terminal/progress.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// A partial file copied to another file system goes in pieces of this size.
constexpr std::size_t COPY_PIECE = std::size_t{1} << 20;
// Enough numbers for any real folder; past them the name is reported as taken.
constexpr unsigned MAX_NUMBER = 9999;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

// A path in a message; an empty one would leave the message ending in a blank.
std::string shown(const fs::path& path) {
  return path.empty() ? std::string("\"\"") : printable(path.string());
}

Error creating(Error cause, const fs::path& path) {
  return std::move(cause).context("creating output file " + shown(path));
}

// The path of an open descriptor, as the kernel resolved it.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  return path;
}

// -o names a symbolic link: the kernel follows it, so that its protections for links and
// files in sticky folders apply, as they do to a shell redirect. A dangling link creates
// the file it names, empty (the finished download replaces it). Returns the file's path.
Result<fs::path> open_through_link(const fs::path& output) {
  const int fd =
      ::open(output.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(creating(os_error(errno), output));
  const auto path = opened_path(fd);
  ::close(fd);
  if (!path) return fail(creating(os_error(ENOENT), output));
  return *path;
}

// The first `length` bytes of `from` (the file `from_file` has open) written to `to`.
Result<void> copy_prefix(const fs::path& from, const OutputFile& from_file, OutputFile& to,
                         std::uint64_t length) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct stat st {};
  const auto opened = from_file.status();
  Result<void> copied =
      opened && ::fstat(fd, &st) == 0 && st.st_dev == opened->st_dev && st.st_ino == opened->st_ino
          ? Result<void>()
          : fail(os_error(ESTALE));
  crypto::Bytes piece(COPY_PIECE);
  for (std::uint64_t left = length; copied && left > 0;) {
    const ssize_t n = ::read(fd, piece.data(), std::min<std::uint64_t>(left, piece.size()));
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n < 0) {
      copied = fail(errno == EINTR ? interruption() : os_error(errno));
    } else if (n == 0) {
      copied = fail(os_error(EIO));  // shorter than the bytes it should hold
    } else {
      copied = to.write_all(crypto::ByteView(piece.data(), static_cast<std::size_t>(n)));
      left -= static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return copied;
}

// The mode a finished file gets: the replaced file's permission bits when it is the
// user's (a file of another user lends nothing, least of all set-user-ID), else what a
// new file gets.
mode_t final_mode(const fs::path& replaced) {
  struct stat st {};
  if (!replaced.empty() && ::stat(replaced.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    return st.st_mode & 0777;
  }
  return 0666 & ~current_umask();
}

// "hushpost-<12 hex digits>.part": a name no one else picks.
fs::path temporary_name() {
  std::uint8_t random[6] = {};
  (void)crypto::fill_random(random);
  return "hushpost-" + lower_hex(random) + std::string(PARTIAL_SUFFIX);
}

// rename(2) that never replaces: renameat2's flag, or link and unlink where the file
// system does not offer it. Returns 0 or the errno.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The folder's entry made durable: the rename survives a crash before the service
// forgets the drop.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool has_partial(const DownloadTarget& target) noexcept {
  return target.kind == TargetKind::sender_name || target.kind == TargetKind::output_file;
}

Result<DownloadTarget> resolve_target(const std::optional<fs::path>& output) {
  DownloadTarget t;
  if (!output) return t;
  if (is_standard_stream(*output)) {
    t.kind = TargetKind::stream;
    t.output = "standard output";
    t.target = t.partial = *output;
    return t;
  }
  t.output = t.target = *output;
  if (output->empty()) return fail(creating(os_error(ENOENT), t.output));
  struct stat st {};
  const bool exists = ::stat(output->c_str(), &st) == 0;
  const int err = errno;
  // A name that no file system holds fails now, not once the drop has been fetched.
  if (!exists && err == ENAMETOOLONG) return fail(creating(os_error(err), t.output));
  if (exists && S_ISDIR(st.st_mode)) {
    // An existing folder takes the sender's name, as cp and scp do.
    t.folder = *output;
    t.target.clear();
    return t;
  }
  // "name/" asks for a folder that is not there.
  if (output->native().ends_with('/'))
    return fail(creating(os_error(exists ? ENOTDIR : err), t.output));
  if (exists && !S_ISREG(st.st_mode)) {
    // Pipes, terminals and devices (also behind a link, as /dev/stdout) are written through.
    t.kind = TargetKind::stream;
    t.partial = t.target;
    return t;
  }
  struct stat link {};
  if (::lstat(output->c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    auto opened = open_through_link(*output);
    if (!opened) return fail(std::move(opened.error()));
    t.target = std::move(*opened);
  }
  t.folder = t.target.parent_path();
  t.kind = TargetKind::output_file;
  if (::stat(t.target.c_str(), &st) == 0) {
    const bool folder_writable = ::access(t.folder.empty() ? "." : t.folder.c_str(), W_OK) == 0;
    if (!folder_writable && ::access(t.target.c_str(), W_OK) == 0) t.kind = TargetKind::in_place;
  }
  return t;
}

Result<DownloadTarget> extract_target(const std::optional<fs::path>& folder) {
  DownloadTarget t;
  t.extract = true;
  if (!folder) return t;
  t.output = t.folder = *folder;
  std::error_code ec;
  if (folder->empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    fs::create_directories(*folder, ec);
  }
  if (ec) {
    return fail(Error::msg(ec.message()).context("creating output folder " + shown(*folder)));
  }
  return t;
}

Result<std::optional<OutputFile>> create_partial(DownloadTarget& t, bool aside) {
  switch (t.kind) {
    case TargetKind::stream:
      return std::optional<OutputFile>();
    case TargetKind::in_place: {
      t.partial = t.target;
      auto file = OutputFile::open_existing(t.target);
      if (!file) return fail(creating(std::move(file.error()), t.output));
      return std::optional<OutputFile>(std::move(*file));
    }
    case TargetKind::sender_name: {
      t.partial = t.folder / temporary_name();
      auto file = OutputFile::create_exclusive(t.partial);
      if (!file) return fail(creating(std::move(file.error()), t.partial));
      return std::optional<OutputFile>(std::move(*file));
    }
    case TargetKind::output_file:
      break;
  }
  const std::string name = t.target.filename().string();
  // A target whose name leaves no room for the suffix gets a temporary name beside it.
  t.partial = name.size() <= name_limit(t.folder)
                  ? fs::path(t.target.string() + std::string(PARTIAL_SUFFIX))
                  : t.folder / temporary_name();
  auto file = OutputFile::create_exclusive(t.partial);
  if (!file && aside) {
    t.partial = t.folder / temporary_name();
    auto beside = OutputFile::create_exclusive(t.partial);
    if (!beside) return fail(creating(std::move(beside.error()), t.partial));
    return std::optional<OutputFile>(std::move(*beside));
  }
  if (!file) {
    struct stat st {};
    // A partial file that no saved state claims (a crash before its state was written):
    // it is left alone, and the message names it.
    if (::lstat(t.partial.c_str(), &st) == 0)
      return fail(creating(std::move(file.error()), t.partial));
    return fail(creating(std::move(file.error()), t.output));
  }
  return std::optional<OutputFile>(std::move(*file));
}

void name_partial(DownloadTarget& t, std::string_view name) {
  if (t.kind != TargetKind::sender_name) return;
  const fs::path wanted =
      t.folder / (fitted_name(name, 0, name_limit(t.folder)) + std::string(PARTIAL_SUFFIX));
  if (move_no_replace(t.partial, wanted) == 0) t.partial = wanted;
}

Result<OutputFile> move_partial(DownloadTarget& t, const fs::path& from, OutputFile from_file,
                                std::uint64_t length) {
  if (t.kind == TargetKind::sender_name) {
    t.partial = t.folder / temporary_name();
  } else {
    const std::string name = t.target.filename().string();
    t.partial = name.size() <= name_limit(t.folder)
                    ? fs::path(t.target.string() + std::string(PARTIAL_SUFFIX))
                    : t.folder / temporary_name();
  }
  const auto moved = [&](const fs::path& path) -> Result<OutputFile> {
    auto file = OutputFile::open_existing(path);
    if (!file) return fail(creating(std::move(file.error()), path));
    if (auto at = file->resume_at(length); !at) return fail(creating(std::move(at.error()), path));
    return file;
  };
  int err = move_no_replace(from, t.partial);
  if (err == EEXIST && t.kind != TargetKind::sender_name) {
    // A file in the way of TARGET.part is not ours to replace.
    t.partial = t.folder / temporary_name();
    err = move_no_replace(from, t.partial);
  }
  if (err == 0) {
    (void)from_file.close();
    return moved(t.partial);
  }
  if (err != EXDEV) {
    return fail(creating(os_error(err), t.partial));
  }
  // Another file system: the bytes worth keeping are copied.
  auto to = OutputFile::create_exclusive(t.partial);
  if (!to) return fail(creating(std::move(to.error()), t.partial));
  if (auto copied = copy_prefix(from, from_file, *to, length); !copied) {
    ::unlink(t.partial.c_str());
    return fail(creating(std::move(copied.error()), t.partial));
  }
  (void)from_file.close();
  ::unlink(from.c_str());
  return std::move(*to);
}

Result<void> check_space(const DownloadTarget& t, const OutputFile& file,
                         std::optional<std::uint64_t> file_size, std::uint64_t kept) {
  if (!file_size || t.kind == TargetKind::stream) return {};
  std::uint64_t needed = *file_size > kept ? *file_size - kept : 0;
  // The archive and what is unpacked from it, side by side for a while.
  if (t.extract) needed += *file_size;
  auto available = file.space_available();
  if (!available || *available >= needed) return {};
  const fs::path& folder = t.folder.empty() ? fs::path(".") : t.folder;
  return fail("not enough space in " + printable(folder.string()) + ": " +
              format_bytes(static_cast<double>(needed)) + " needed, " +
              format_bytes(static_cast<double>(*available)) + " free");
}

namespace {

// Gives a file moved into place its final mode and closes it. Until the move it was the
// user's alone (0600), and it stays so when the move fails.
Result<fs::path> placed(OutputFile& file, mode_t mode, fs::path saved) {
  if (auto set = file.set_permissions(mode); !set) {
    return fail(std::move(set.error()).context("flushing output file"));
  }
  if (auto closed = file.close(); !closed) {
    return fail(std::move(closed.error()).context("flushing output file"));
  }
  return saved;
}

}  // namespace

Result<fs::path> put_in_place(const DownloadTarget& t, OutputFile file, std::string_view name) {
  if (auto synced = file.sync(); !synced) {
    return fail(std::move(synced.error()).context("flushing output file"));
  }
  switch (t.kind) {
    case TargetKind::stream:
    case TargetKind::in_place:
      if (auto closed = file.close(); !closed) {
        return fail(std::move(closed.error()).context("flushing output file"));
      }
      return t.output;
    case TargetKind::output_file: {
      const mode_t mode = final_mode(t.target);
      if (::rename(t.partial.c_str(), t.target.c_str()) != 0) {
        return fail(os_error(errno).context("moving " + printable(t.partial.string()) + " to " +
                                            printable(t.output.string())));
      }
      sync_folder(t.folder);
      return placed(file, mode, t.output);
    }
    case TargetKind::sender_name:
      break;
  }
  const mode_t mode = final_mode(fs::path());
  const std::size_t limit = name_limit(t.folder);
  for (unsigned n = 0; n <= MAX_NUMBER; ++n) {
    const fs::path saved = t.folder / fitted_name(name, n, limit);
    const int err = move_no_replace(t.partial, saved);
    if (err == 0) {
      sync_folder(t.folder);
      return placed(file, mode, saved);
    }
    if (err != EEXIST || n == MAX_NUMBER) {
      return fail(os_error(err).context("moving " + printable(t.partial.string()) + " to " +
                                        printable(saved.string())));
    }
  }
  return fail("no free name");  // not reached
}

}  // namespace hushpost
