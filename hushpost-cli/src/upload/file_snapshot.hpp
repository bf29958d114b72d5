// What the upload reads twice, as its first pass found it: a regular file, with its
// identity (device, inode, size, times), or the archive of a listing, whose entries carry
// theirs (tar_archive.hpp); and the fingerprint of each segment, so that a later read of
// a segment can prove it found the same bytes, and a last look the same file.
// Thread safety: different segments may be read on different threads at once
// (doc/architecture.md).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <xxhash.h>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "shared/tar_archive.hpp"

namespace hushpost {

// Takes a segment's bytes in order; false stops the reading.
using PieceSink = std::function<bool(crypto::ByteView)>;

class FileSnapshot {
 public:
  // Takes `fd` (open on `path`, described by `st`) and closes it when destroyed.
  FileSnapshot(std::filesystem::path path, int fd, const struct stat& st);
  // The archive of `listing`, read from its files as it is needed.
  explicit FileSnapshot(std::shared_ptr<const TarListing> listing);
  FileSnapshot(FileSnapshot&&) noexcept;
  FileSnapshot& operator=(FileSnapshot&&) noexcept;
  FileSnapshot(const FileSnapshot&) = delete;
  FileSnapshot& operator=(const FileSnapshot&) = delete;
  ~FileSnapshot();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The size the file had when it was opened; the archive's.
  [[nodiscard]] std::uint64_t size() const noexcept;
  [[nodiscard]] std::uint64_t segment_count() const noexcept;
  [[nodiscard]] std::uint64_t segment_size(std::uint64_t index) const noexcept;

  enum class Print { record, check };
  // Reads segment `index` in pieces, a few ahead, into `take`, and records its
  // fingerprint (the first pass) or checks it against the recorded one. True when the
  // whole segment was taken; false when `take` stopped. A segment shorter than it was,
  // or with other bytes, fails as changed(index); the OS's errors come under "reading
  // <path>" (an archive's under the path of the entry that was being read).
  // Stops between pieces once the program is interrupted.
  [[nodiscard]] Result<bool> read_segment(std::uint64_t index, const PieceSink& take, Print print);
  // The file still has the identity it had when it was opened; else changed(). An
  // archive's entries were checked as each was read.
  [[nodiscard]] Result<void> check_unchanged() const;

  [[nodiscard]] Error reading(Error cause) const;
  // "reading <path>: the file changed while it was being uploaded"; in an archive, the
  // path of the first file in segment `index`.
  [[nodiscard]] Error changed(std::uint64_t index = 0) const;

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    decltype(stat::st_mtim) modified{};
    decltype(stat::st_ctim) changed{};
    friend bool operator==(const Identity& a, const Identity& b) {
      return a.device == b.device && a.inode == b.inode && a.size == b.size &&
             a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
             a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
  };
  static Identity identity_of(const struct stat& st);

  std::filesystem::path path_;
  int fd_ = -1;
  Identity identity_;
  std::shared_ptr<const TarListing> archive_;  // unset for a file
  std::vector<XXH64_hash_t> prints_;           // one per segment
};

}  // namespace hushpost
