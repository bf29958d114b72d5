// Checking a tar archive's entries, then extracting them with libarchive's own guards on.
#include "commands/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/printable.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Where the ustar magic sits in a tar header.
constexpr std::size_t MAGIC_OFFSET = 257;
// Five characters without what follows them, so both the POSIX form (a NUL next) and the GNU form
// (a space next) match.
constexpr std::string_view MAGIC = "ustar";
constexpr std::size_t READ_BLOCK = 10240;

using ReadArchive = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// Enables the tar format alone and no decompression filter. Each call starts again at the first
// entry, which lets extract_tar go through the archive twice.
Result<ReadArchive> open_archive(const fs::path& path) {
  ReadArchive a(archive_read_new(), archive_read_free);
  if (archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_open_filename(a.get(), path.c_str(), READ_BLOCK) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    return fail(Error::msg(text != nullptr ? text : "cannot open").context("reading the archive"));
  }
  return a;
}

Error archive_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error::msg(text != nullptr ? text : "unknown error");
}

// A name as a list of components, without empty and "." ones; empty when the name is
// absolute or has a "..", which are refused.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> parts;
  if (name.starts_with('/')) return {};
  std::size_t start = 0;
  // The last component has no "/" after it, so find's npos is cut down to the size. "a/./b//"
  // yields "a", ".", "b" and two empty parts, of which "a" and "b" are kept.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Gives the one spelling used as key in the Checker's sets: "./a//b" and "a/b" both become "a/b".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The checks of one entry against the entries before it; the refusal's reason, or empty.
class Checker {
 public:
  explicit Checker(const fs::path& folder) : folder_(folder) {}

  // Entries must come in archive order, because each is judged by the sets that earlier ones
  // filled. The caller has to stop at the first refusal: a refused name may already be in `seen_`.
  std::string refusal(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string_view name = raw != nullptr ? raw : "";
    if (name.starts_with('/')) return "an absolute path";
    const std::vector<std::string> parts = components(name);
    if (parts.empty()) return name.empty() ? "an empty name" : "a name with \"..\"";
    if (parts.front().starts_with('.')) return "a hidden name at the top level";
    // Looks at each parent but not at the name itself: for "a/b/c" it tests "a" and "a/b". If "a"
    // had been stored as a link, "c" would be written wherever that link points.
    for (std::size_t n = 1; n < parts.size(); ++n) {
      const std::vector<std::string> parent(parts.begin(), parts.begin() + static_cast<long>(n));
      if (links_.contains(joined(parent))) return "a path through a symbolic link";
    }
    const std::string path = joined(parts);
    const mode_t type = archive_entry_filetype(entry);
    // A hard link is recognised by its target before the type is looked at. The target must be a
    // file that came earlier in the archive; folders and symbolic links do not count.
    if (const char* target = archive_entry_hardlink(entry)) {
      const std::vector<std::string> to = components(target);
      if (to.empty() || !files_.contains(joined(to)))
        return "a hard link to something outside the archive";
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return "a device, FIFO or socket";
    }
    // Extraction restores permission bits, so these would otherwise reach the disk with the file.
    if ((archive_entry_perm(entry) & 07000) != 0) {
      return "a set-user-ID, set-group-ID or sticky bit";
    }
    const bool folder = type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr;
    // A repeated name passes only when it is a folder both times. "docs" as a file and then as a
    // folder is refused, as is any file given twice.
    if (!seen_.insert(path).second && !(folder && folders_.contains(path))) {
      return "a name given twice";
    }
    struct stat st {};
    // Uses lstat so that a dangling link counts as existing. This holds only while nothing has
    // been written, so all checks must end before extraction starts; an existing folder is refused
    // too, not merged into.
    if (::lstat((folder_ / path).c_str(), &st) == 0) return "a path that exists already";
    if (folder) folders_.insert(path);
    if (type == AE_IFLNK) links_.insert(path);
    // Hard links are added as files, so a later hard link may name an earlier one as its target.
    if (type == AE_IFREG || archive_entry_hardlink(entry) != nullptr) files_.insert(path);
    return {};
  }

 private:
  fs::path folder_;
  std::set<std::string> seen_, folders_, links_, files_;
};

// The working directory moved to a folder, and back when this ends.
class WorkingDirectory {
 public:
  // The old directory is kept as a descriptor, so the way back does not depend on its path. The
  // working directory belongs to the whole process: while this object lives, relative paths in
  // other threads resolve from `folder` too.
  static Result<WorkingDirectory> enter(const fs::path& folder) {
    const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (back < 0 || ::chdir(folder.c_str()) != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      if (back >= 0) ::close(back);
      return fail(Error::msg(std::strerror(err)).context("entering " + printable(folder.string())));
    }
    return WorkingDirectory(back);
  }
  // The moved-from object is left with -1, which its destructor skips. Otherwise, handing the
  // object out through Result would switch back and close the descriptor too early.
  WorkingDirectory(WorkingDirectory&& other) noexcept : back_(std::exchange(other.back_, -1)) {}
  WorkingDirectory& operator=(WorkingDirectory&&) = delete;
  ~WorkingDirectory() {
    if (back_ < 0) return;
    (void)::fchdir(back_);
    ::close(back_);
  }

 private:
  explicit WorkingDirectory(int back) : back_(back) {}
  int back_;
};

}  // namespace

Result<bool> is_tar(const fs::path& archive) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::msg(std::strerror(errno)).context("reading " + printable(archive.string())));
  }
  // Room for 257 + 5 = 262 bytes, just up to the end of the magic. A shorter file cannot fill it
  // and is reported as not a tar archive.
  std::array<char, MAGIC_OFFSET + 5> header{};
  const ssize_t n = ::pread(fd, header.data(), header.size(), 0);
  ::close(fd);
  return n == static_cast<ssize_t>(header.size()) &&
         std::string_view(header.data() + MAGIC_OFFSET, MAGIC.size()) == MAGIC;
}

// Goes through the archive twice. A refusal comes from the first pass and leaves the folder
// untouched; an error in the second pass can come after some entries have been written.
Result<std::uint64_t> extract_tar(const fs::path& archive, const fs::path& folder) {
  const std::string context = "extracting " + printable(archive.string());
  // First every entry is read and checked; nothing is written yet.
  {
    auto a = open_archive(archive);
    if (!a) return fail(std::move(a.error()).context(context));
    Checker checker(folder);
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
      const std::string refused = checker.refusal(entry);
      if (!refused.empty()) {
        const char* name = archive_entry_pathname(entry);
        return fail(Error::msg("refusing " + printable(name != nullptr ? name : "") + ": " +
                               refused)
                        .context(context));
      }
    }
    // The loop stops at anything but ARCHIVE_OK, so a mere warning on a header also rejects the
    // archive; only its regular end lets the extraction begin.
    if (status != ARCHIVE_EOF) return fail(archive_error(a->get()).context(context));
  }

  // Opened anew to start from the first entry. The path is made absolute before the working
  // directory moves, so a relative name still means the file the caller named.
  auto a = open_archive(fs::absolute(archive));
  if (!a) return fail(std::move(a.error()).context(context));
  // libarchive's guards hold for relative names, resolved from the working directory: it
  // is the folder while the entries are written.
  auto inside = WorkingDirectory::enter(folder);
  if (!inside) return fail(std::move(inside.error()).context(context));
  // Declared after `inside`, so it is destroyed first: work that libarchive puts off until the
  // end, on relative names, still happens within the folder.
  std::unique_ptr<struct archive, int (*)(struct archive*)> disk(archive_write_disk_new(),
                                                                 archive_write_free);
  // The same guards again from libarchive; permission bits and times restored, owners not.
  archive_write_disk_set_options(
      disk.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                      ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                      ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  std::uint64_t count = 0;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(a->get(), &entry)) == ARCHIVE_OK) {
    // The same reduction as in Checker, so the name written is exactly the name that was checked.
    // It cannot come out empty here, as the first pass refuses such names.
    const std::string name = joined(components(archive_entry_pathname(entry)));
    archive_entry_set_pathname(entry, name.c_str());
    if (const char* target = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, joined(components(target)).c_str());
    }
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(disk.get(), entry) != ARCHIVE_OK) {
      return fail(archive_error(disk.get()).context("writing " + printable(name)).context(context));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    // Each block brings its own offset, so holes in a sparse file are kept. An entry without
    // content ends the loop at once with ARCHIVE_EOF.
    while ((read = archive_read_data_block(a->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK) {
        return fail(
            archive_error(disk.get()).context("writing " + printable(name)).context(context));
      }
    }
    if (read != ARCHIVE_EOF) return fail(archive_error(a->get()).context(context));
    // Ends the entry here, so that a late write error is reported under its name.
    if (archive_write_finish_entry(disk.get()) != ARCHIVE_OK) {
      return fail(archive_error(disk.get()).context("writing " + printable(name)).context(context));
    }
    // Counts folders and links as well as files.
    ++count;
  }
  if (status != ARCHIVE_EOF) return fail(archive_error(a->get()).context(context));
  // Folder permissions and times are set at the close, since writing into a folder would change
  // its time again; a failure there shows up only in this result.
  if (archive_write_close(disk.get()) != ARCHIVE_OK) {
    return fail(archive_error(disk.get()).context(context));
  }
  return count;
}

}  // namespace hushpost
