// Listing a tree for the archive, and writing the archive with libarchive.
#include "commands/tar_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/interrupt.hpp"
#include "common/local_file.hpp"
#include "common/printable.hpp"
#include "common/utf8.hpp"

namespace hushpost {
namespace {

namespace fs = std::filesystem;

// Turns files and folders into a tar stream whose exact size is known before the first byte is
// sent. list_tar flattens the arguments into a list and runs write_all without a descriptor or
// content, just to count bytes; write_tar runs the same write_all with both. Either way Writer
// feeds libarchive, which hands its blocks to deliver, and Output carries the descriptor, the
// count and the first sending error between them. Since the size is fixed by the listing, the
// sending pass compares each entry with what was listed and stops at a difference.
constexpr std::size_t READ_PIECE = std::size_t{1} << 20;

Error reading(const fs::path& path, Error cause) {
  return std::move(cause).context("reading " + printable(path.string()));
}
Error reading(const fs::path& path, int err) {
  return reading(path, Error::msg(std::strerror(err)));
}
Error changed(const fs::path& path) {
  return reading(path, Error::msg("the file changed while it was being uploaded"));
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Still the file, folder or link that was listed.
bool as_listed(const TarEntry& entry, const struct stat& st) {
  // The change time also moves when a file is rewritten at the same size and its modification time
  // is set back, so such an edit is caught. Size is compared for files only, because `entry.size`
  // stays 0 for folders and links.
  return st.st_dev == entry.device && st.st_ino == entry.inode &&
         same_time(st.st_ctim, entry.changed) &&
         (entry.kind != TarKind::file || static_cast<std::uint64_t>(st.st_size) == entry.size);
}

// The names in a folder, in byte order.
Result<std::vector<std::string>> folder_names(const fs::path& path) {
  // The deleter closes the folder on every way out, including the early error returns.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(reading(path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, as the work on a name may have changed it.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return fail(reading(path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

// Adds `path` (and, for a folder, what it holds) under `name`. The arguments themselves
// are followed when they are links; what a folder holds is not.
Result<void> add(const fs::path& path, const std::string& name, bool argument,
                 std::vector<TarEntry>& out) {
  struct stat st {};
  if ((argument ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return fail(reading(path, errno));
  }
  // Size starts at 0 and is set for regular files only, so folders and links have no content in
  // the archive. The mask 0777 drops the set-user-ID, set-group-ID and sticky bits.
  TarEntry entry{name, path, TarKind::file, static_cast<unsigned>(st.st_mode & 0777), 0,
                 st.st_mtim.tv_sec, {}, st.st_dev, st.st_ino, st.st_ctim};
  if (S_ISREG(st.st_mode)) {
    entry.size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = TarKind::link;
    std::error_code ec;
    entry.link_target = fs::read_symlink(path, ec).string();
    if (ec) return fail(reading(path, ec.value()));
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = TarKind::folder;
  } else {
    std::fprintf(stderr, "warning: skipping %s: not a file, folder or symbolic link\n",
                 printable(path.string()).c_str());
    return {};
  }
  // A folder goes in before what it holds, so extraction meets it first, and list_tar can take the
  // first entry as the argument itself. `entry` is moved from here, hence the look at out.back()
  // below.
  out.push_back(std::move(entry));
  if (out.back().kind != TarKind::folder) return {};
  auto names = folder_names(path);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& child : *names) {
    // A child "a.txt" of the argument "docs" is stored as "docs/a.txt". Passing false makes the
    // recursion use lstat, so links inside a folder are listed as links.
    if (auto added = add(path / child, name + "/" + child, false, out); !added) return added;
  }
  return {};
}

// Where the archive's bytes go, and the first failure of the write callback.
struct Output {
  int fd = -1;  // -1: only counted
  std::uint64_t written = 0;
  int error = 0;
};

la_ssize_t deliver(struct archive*, void* data, const void* buffer, size_t length) {
  auto& out = *static_cast<Output*>(data);
  const auto* bytes = static_cast<const char*>(buffer);
  // With no descriptor the loop is skipped and the block is only counted. Otherwise it repeats
  // until the whole block is out, since send may take just a part: after 4096 of 10240 bytes, the
  // next call starts at 4096.
  for (std::size_t done = 0; out.fd >= 0 && done < length;) {
    // MSG_NOSIGNAL turns a reader that has gone into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(out.fd, bytes + done, length - done, MSG_NOSIGNAL);
    // A signal that interrupts send leads to another try, unless interrupted() reports true; then
    // EINTR is recorded as the error and the archive stops.
    if (n < 0 && errno == EINTR && !interrupted()) continue;
    if (n < 0) {
      out.error = errno;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  out.written += length;
  return static_cast<la_ssize_t>(length);
}

// Owns the libarchive writer; the calls go open, then put for each entry, then close. It keeps
// only a reference to Output, which must outlive it: freeing an archive that is still open may
// close it and call deliver once more.
class Writer {
 public:
  explicit Writer(Output& output) : archive_(archive_write_new()), output_(output) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { archive_write_free(archive_); }

  Result<void> open() {
    // Restricted pax writes plain ustar headers and adds pax records only for entries that need
    // them. The format has to be chosen before the archive is opened.
    if (archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
        archive_write_open(archive_, &output_, nullptr, deliver, nullptr) != ARCHIVE_OK) {
      return fail(failure());
    }
    return {};
  }

  // The entry's header, its content when `with_content` (else the place it takes is
  // filled with zeros, which is enough to measure the archive), and its padding.
  Result<void> put(const TarEntry& entry, bool with_content) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), entry.name.c_str());
    archive_entry_set_filetype(e.get(), entry.kind == TarKind::file     ? AE_IFREG
                                        : entry.kind == TarKind::folder ? AE_IFDIR
                                                                        : AE_IFLNK);
    archive_entry_set_perm(e.get(), entry.mode);
    // libarchive holds the entry to this size, padding it to whole 512-byte records, so both
    // passes come to the same total. A 3-byte file with a plain header takes 512 + 512 = 1024
    // bytes.
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(entry.size));
    archive_entry_set_mtime(e.get(), entry.modified, 0);
    if (entry.kind == TarKind::link) archive_entry_set_symlink(e.get(), entry.link_target.c_str());
    if (archive_write_header(archive_, e.get()) != ARCHIVE_OK) return fail(failure());
    if (with_content) {
      if (auto checked = content(entry); !checked) return checked;
    }
    if (archive_write_finish_entry(archive_) != ARCHIVE_OK) return fail(failure());
    return {};
  }

  Result<void> close() {
    // Closing writes the end-of-archive blocks through deliver, so it can fail like any other
    // write. The destructor could not report that.
    if (archive_write_close(archive_) != ARCHIVE_OK) return fail(failure());
    return {};
  }

 private:
  Error failure() const {
    // An error recorded by deliver comes first, because it names the real cause, while libarchive
    // only knows that its callback failed.
    const char* text = output_.error != 0 ? std::strerror(output_.error)
                                          : archive_error_string(archive_);
    // libarchive's text may quote a file's name.
    return Error::msg(printable(text != nullptr ? text : "unknown error"))
        .context("writing the archive");
  }

  // The entry as listed: a file's bytes, exactly its listed size; a folder or link only
  // checked.
  Result<void> content(const TarEntry& entry) {
    if (interrupted()) return fail(interruption());
    struct stat st {};
    if (entry.kind != TarKind::file) {
      if (::lstat(entry.path.c_str(), &st) != 0) return fail(reading(entry.path, errno));
      if (!as_listed(entry, st)) return fail(changed(entry.path));
      return {};
    }
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(reading(entry.path, errno));
    // Closes the descriptor on each return below. It holds the address of `fd`, which is declared
    // earlier and so outlives it.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) {
      ::close(*f);
    });
    // Taken from the open descriptor, so the check applies to the very file that is read next,
    // even if its name is moved to another one meanwhile.
    if (::fstat(fd, &st) != 0) return fail(reading(entry.path, errno));
    if (!as_listed(entry, st)) return fail(changed(entry.path));
    buffer_.resize(READ_PIECE);
    // Bounds the reading to the listed size, so a file that grows cannot push more into its entry.
    // A file of 2.5 MiB is read in pieces of at most 1, 1 and 0.5 MiB.
    std::uint64_t left = entry.size;
    while (left > 0) {
      if (interrupted()) return fail(interruption());
      const ssize_t n = ::read(fd, buffer_.data(), std::min<std::uint64_t>(left, READ_PIECE));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(reading(entry.path, errno));
      // The file ended before its listed size, so it was cut short after the listing.
      if (n == 0) return fail(changed(entry.path));
      if (archive_write_data(archive_, buffer_.data(), static_cast<std::size_t>(n)) != n) {
        return fail(failure());
      }
      left -= static_cast<std::uint64_t>(n);
    }
    // Longer than listed, or touched while it was read: the archive may mix two versions.
    char extra = 0;
    // All listed bytes are read by now, so one more read must return 0; the second fstat then
    // catches a change made during the reading.
    if (::read(fd, &extra, 1) != 0 || ::fstat(fd, &st) != 0 || !as_listed(entry, st)) {
      return fail(changed(entry.path));
    }
    return {};
  }

  struct archive* archive_;
  Output& output_;
  // Kept between entries, so the read buffer is allocated once for the archive.
  std::vector<char> buffer_;
};

Result<std::uint64_t> write_all(const TarListing& listing, Output& output, bool with_content) {
  Writer writer(output);
  if (auto opened = writer.open(); !opened) return fail(std::move(opened.error()));
  for (const TarEntry& entry : listing.entries) {
    if (auto put = writer.put(entry, with_content); !put) return fail(std::move(put.error()));
  }
  // Must come before `written` is read, as closing still adds bytes to the count.
  if (auto closed = writer.close(); !closed) return fail(std::move(closed.error()));
  return output.written;
}

}  // namespace

Result<TarListing> list_tar(const std::vector<fs::path>& arguments) {
  TarListing listing;
  std::vector<std::pair<std::string, fs::path>> named;
  for (const fs::path& argument : arguments) {
    std::string name = entry_name(argument);
    if (name.empty()) return fail(reading(argument, Error::msg("it has no name to store")));
    named.emplace_back(std::move(name), argument);
  }
  // The arguments in the order of their names, whatever order they were given in.
  std::sort(named.begin(), named.end());
  for (const auto& [name, argument] : named) {
    if (auto added = add(argument, name, true, listing.entries); !added) {
      return fail(std::move(added.error()));
    }
  }
  // The default descriptor of -1 makes this a dry run: headers and padding are produced and
  // counted, but no file is opened.
  Output counted;
  auto size = write_all(listing, counted, false);
  if (!size) return fail(std::move(size.error()));
  listing.archive_size = *size;
  // One folder "photos" gives "photos.tar", three arguments give "hushpost-3-files.tar", and a
  // single file gives "hushpost-1-files.tar".
  const bool one_folder = arguments.size() == 1 && !listing.entries.empty() &&
                          listing.entries.front().kind == TarKind::folder;
  listing.drop_name = one_folder ? to_utf8_lossy(entry_name(arguments.front())) + ".tar"
                                 : "hushpost-" + std::to_string(arguments.size()) + "-files.tar";
  return listing;
}

Result<void> write_tar(const TarListing& listing, int fd) {
  Output output{fd};
  auto size = write_all(listing, output, true);
  if (!size) return fail(std::move(size.error()));
  // Known only after everything has been sent, so a mismatch can no longer hold the bytes back; it
  // makes the call fail.
  if (*size != listing.archive_size) return fail("writing the archive: its size changed");
  return {};
}

}  // namespace hushpost
