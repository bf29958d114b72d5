// Partial files and moving the finished file into place.
#include "commands/download_target.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/saved_name.hpp"
#include "common/hex.hpp"
#include "common/printable.hpp"
#include "hushpost/random.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Enough numbers for any real folder; past them the name is reported as taken.
constexpr unsigned MAX_NUMBER = 9999;
// Links followed before giving up, as the kernel's own limit.
constexpr int MAX_LINKS = 40;

Error os_error(int err) { return Error::msg(std::strerror(err)); }

Error creating(Error cause, const fs::path& path) {
  return std::move(cause).context("creating output file " + printable(path.string()));
}

// The file a path names once its symbolic links are followed, even when the last one
// points to a name that does not exist yet.
fs::path follow_links(fs::path path) {
  for (int i = 0; i < MAX_LINKS; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) break;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path;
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
  t.output = *output;
  struct stat st {};
  const bool exists = ::stat(output->c_str(), &st) == 0;
  // A link is followed to the file it names; links to pipes and terminals (/dev/stdout)
  // are written through as they are.
  std::error_code ec;
  t.target = !fs::is_symlink(*output, ec) || (exists && !S_ISREG(st.st_mode)) ? *output
             : exists ? fs::canonical(*output, ec)
                      : follow_links(*output);
  if (ec) t.target = *output;
  t.folder = t.target.parent_path();
  if (!exists) {
    t.kind = TargetKind::output_file;
  } else if (S_ISDIR(st.st_mode)) {
    return fail(creating(os_error(EISDIR), t.output));
  } else if (!S_ISREG(st.st_mode)) {
    t.kind = TargetKind::stream;
    t.partial = t.target;
  } else {
    const bool folder_writable = ::access(t.folder.empty() ? "." : t.folder.c_str(), W_OK) == 0;
    t.kind = !folder_writable && ::access(t.target.c_str(), W_OK) == 0 ? TargetKind::in_place
                                                                       : TargetKind::output_file;
  }
  return t;
}

Result<DownloadTarget> extract_target(const std::optional<fs::path>& folder) {
  DownloadTarget t;
  t.extract = true;
  if (!folder) return t;
  t.output = t.folder = *folder;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return fail(Error::msg(ec.message()).context("creating output folder " +
                                                 printable(folder->string())));
  }
  return t;
}

Result<std::optional<OutputFile>> create_partial(DownloadTarget& t) {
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

Result<fs::path> put_in_place(const DownloadTarget& t, OutputFile file, std::string_view name) {
  if (auto synced = file.sync(); !synced) {
    return fail(std::move(synced.error()).context("flushing output file"));
  }
  if (t.kind == TargetKind::output_file) {
    // The replaced file's permission bits go to its successor.
    struct stat st {};
    if (::stat(t.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      (void)file.set_permissions(st.st_mode & 07777);
    }
  }
  if (auto closed = file.close(); !closed) {
    return fail(std::move(closed.error()).context("flushing output file"));
  }
  switch (t.kind) {
    case TargetKind::stream:
    case TargetKind::in_place:
      return t.output;
    case TargetKind::output_file:
      if (::rename(t.partial.c_str(), t.target.c_str()) != 0) {
        return fail(os_error(errno).context("moving " + printable(t.partial.string()) + " to " +
                                            printable(t.output.string())));
      }
      sync_folder(t.folder);
      return t.output;
    case TargetKind::sender_name:
      break;
  }
  const std::size_t limit = name_limit(t.folder);
  for (unsigned n = 0; n <= MAX_NUMBER; ++n) {
    const fs::path saved = t.folder / fitted_name(name, n, limit);
    const int err = move_no_replace(t.partial, saved);
    if (err == 0) {
      sync_folder(t.folder);
      return saved;
    }
    if (err != EEXIST || n == MAX_NUMBER) {
      return fail(os_error(err).context("moving " + printable(t.partial.string()) + " to " +
                                        printable(saved.string())));
    }
  }
  return fail("no free name");  // not reached
}

}  // namespace hushpost
