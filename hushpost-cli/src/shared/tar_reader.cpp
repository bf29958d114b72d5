// Reading the archive of a listing: entering and leaving entries, and their checks.
#include "shared/tar_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/interrupt.hpp"

namespace hushpost {
namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Still the file, folder or link that was listed. Any write changes a file's ctime.
bool as_listed(const TarEntry& entry, const struct stat& st) {
  // Device and inode catch a path that now leads to something else. Size is compared for files
  // only, as only their content fills a length fixed by the listing.
  return st.st_dev == entry.device && st.st_ino == entry.inode &&
         same_time(st.st_ctim, entry.changed) &&
         (entry.kind != TarKind::file || static_cast<std::uint64_t>(st.st_size) == entry.size);
}

Error os_error(const TarEntry& entry, int err) {
  return tar_reading(entry.path, Error::msg(std::strerror(err)));
}

}  // namespace

// Closes without the comparison that finish() makes, so a change to the last file read goes
// unnoticed unless finish() ran before.
TarReader::~TarReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing when no descriptor is held, so folders and links are checked on entry only.
Result<void> TarReader::finish() {
  if (fd_ < 0) return {};
  const TarEntry& entry = listing_.entries[current_];
  struct stat st {};
  const bool stat_failed = ::fstat(fd_, &st) != 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd_);
  // Cleared before either error returns, so the descriptor is never closed twice and the next read
  // enters its entry afresh.
  fd_ = -1;
  current_ = SIZE_MAX;
  if (stat_failed) return fail(os_error(entry, err));
  // Touched while it was read: what was read may mix two versions.
  if (!as_listed(entry, st)) return fail(tar_changed(entry.path));
  return {};
}

Result<void> TarReader::enter(std::size_t index) {
  if (auto left = finish(); !left) return left;
  if (interrupted()) return fail(interruption());
  const TarEntry& entry = listing_.entries[index];
  struct stat st {};
  if (entry.kind == TarKind::file) {
    // An argument is reached through a link as it was listed; inside a folder a file
    // replaced by a link is not followed.
    const int fd = ::open(entry.path.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | (entry.followed ? 0 : O_NOFOLLOW));
    if (fd < 0) return fail(errno == ELOOP ? tar_changed(entry.path) : os_error(entry, errno));
    // Stored before the checks below, so that after a failure finish() or the destructor still
    // closes it.
    fd_ = fd;
    current_ = index;
    if (::fstat(fd, &st) != 0) return fail(os_error(entry, errno));
  } else if ((entry.followed ? ::stat(entry.path.c_str(), &st)
                             : ::lstat(entry.path.c_str(), &st)) != 0) {
    return fail(errno == ENOENT ? tar_changed(entry.path) : os_error(entry, errno));
  }
  if (!as_listed(entry, st)) return fail(tar_changed(entry.path));
  current_ = index;
  headers_ = tar_headers(entry.header_fields());
  return {};
}

// Each turn of the loop serves one stretch from a single entry's headers, content or padding, or
// from the closing zeros. Take a 700-byte file at offset 0 with 512 header bytes, ending at 1536:
// a read of 100 bytes at 1200 takes 12 of content, then 88 zeros. The count falls short of the
// buffer only at the archive's end; an error drops the count of bytes already copied.
Result<std::size_t> TarReader::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size() && offset < listing_.archive_size) {
    std::uint8_t* out = into.data() + done;
    const std::size_t room = into.size() - done;
    const std::size_t index = listing_.entry_at(offset);
    if (index == listing_.entries.size()) {  // the end: zeros
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(room, listing_.archive_size - offset));
      std::memset(out, 0, n);
      done += n;
      offset += n;
      continue;
    }
    if (index != current_) {
      if (auto entered = enter(index); !entered) return fail(std::move(entered.error()));
    }
    const TarEntry& entry = listing_.entries[index];
    std::size_t n = 0;
    if (offset < entry.content_offset()) {
      const auto at = static_cast<std::size_t>(offset - entry.offset);
      n = std::min(room, headers_.size() - at);
      std::memcpy(out, headers_.data() + at, n);
    } else if (offset < entry.content_offset() + entry.size) {
      const std::uint64_t at = offset - entry.content_offset();
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, entry.size - at));
      const ssize_t got = ::pread(fd_, out, wanted, static_cast<off_t>(at));
      // Nothing has advanced yet, so the same range is simply asked for again.
      if (got < 0 && errno == EINTR && !interrupted()) continue;
      if (got < 0 && errno == EINTR) return fail(interruption());
      if (got < 0) return fail(os_error(entry, errno));
      // Without this the loop would repeat forever at the same offset.
      if (got == 0) return fail(tar_changed(entry.path));  // shorter than listed
      n = static_cast<std::size_t>(got);
    } else {  // padding
      n = static_cast<std::size_t>(std::min<std::uint64_t>(room, entry.end() - offset));
      std::memset(out, 0, n);
    }
    done += n;
    offset += n;
  }
  return done;
}

}  // namespace hushpost
