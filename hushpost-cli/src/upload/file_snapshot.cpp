// Reading a regular file's segments and proving it is the file the first pass read.
#include "upload/file_snapshot.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/interrupt.hpp"
#include "hushpost/brotli_segments.hpp"
#include "shared/tar_reader.hpp"
#include "upload/read_ahead.hpp"
#include "upload/upload_memory.hpp"

namespace hushpost {
namespace {

// Reads the archive from the entry that holds the offset, and checks the entry it is in
// when the range ends.
ReadAt archive_reader(const TarListing& listing) {
  // Shared because a TarReader cannot be copied: copies of the lambda use the same reader and its
  // place in the archive. The listing must outlive them.
  auto archive = std::make_shared<TarReader>(listing);
  return [archive](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    // An empty `into` asks for no bytes: it marks the end of the range, and the entry being read
    // gets its last check.
    if (!into.empty()) return archive->read(offset, into);
    if (auto ended = archive->finish(); !ended) return fail(std::move(ended.error()));
    return 0;
  };
}

}  // namespace

FileSnapshot::Identity FileSnapshot::identity_of(const struct stat& st) {
  // Writing to the file moves its times, and another file has another inode. The change time is
  // included because the modification time can be set back.
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FileSnapshot::FileSnapshot(std::filesystem::path path, int fd, const struct stat& st)
    : path_(std::move(path)), fd_(fd), identity_(identity_of(st)) {
  // One print for each segment; segment_count() needs identity_, which is set by now.
  prints_.resize(static_cast<std::size_t>(segment_count()));
}
FileSnapshot::FileSnapshot(std::shared_ptr<const TarListing> listing)
    : path_("the archive"), archive_(std::move(listing)) {
  // Only the size is filled in, for the segment arithmetic; the archive's entries are checked by
  // its reader.
  identity_.size = static_cast<off_t>(archive_->archive_size);
  prints_.resize(static_cast<std::size_t>(segment_count()));
}
FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_),
      archive_(std::move(other.archive_)),
      prints_(std::move(other.prints_)) {}
FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
    archive_ = std::move(other.archive_);
    prints_ = std::move(other.prints_);
  }
  return *this;
}
FileSnapshot::~FileSnapshot() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t FileSnapshot::size() const noexcept {
  return static_cast<std::uint64_t>(std::max<off_t>(identity_.size, 0));
}
std::uint64_t FileSnapshot::segment_count() const noexcept {
  // Rounds up: two full segments and one byte make 3, and an empty file has none.
  return (size() + crypto::BROTLI_SEGMENT - 1) / crypto::BROTLI_SEGMENT;
}
std::uint64_t FileSnapshot::segment_size(std::uint64_t index) const noexcept {
  const std::uint64_t start = index * crypto::BROTLI_SEGMENT;
  // The last segment is what remains, 1 byte in that example. The inner min keeps the subtraction
  // from wrapping for an index past the end, which gives 0.
  return std::min<std::uint64_t>(crypto::BROTLI_SEGMENT, size() - std::min(start, size()));
}

Error FileSnapshot::reading(Error cause) const {
  return std::move(cause).context("reading " + path_.string());
}
Error FileSnapshot::changed(std::uint64_t index) const {
  if (archive_) {
    // The headers come from the listing: what differs is a file's content.
    const std::uint64_t start = index * crypto::BROTLI_SEGMENT;
    // Names the first file with content in the segment; when there is none, the general message
    // below is used.
    const std::size_t entry = archive_->first_file_in(start, start + segment_size(index));
    if (entry < archive_->entries.size()) return tar_changed(archive_->entries[entry].path);
  }
  return reading(Error::msg("the file changed while it was being uploaded"));
}

// Hands the segment to `take` piece by piece while its digest builds up, then records the digest
// or compares it with the recorded one. `take` has therefore seen the bytes before a change is
// reported, and its work must be dropped on an error.
Result<bool> FileSnapshot::read_segment(std::uint64_t index, const PieceSink& take, Print print) {
  const std::uint64_t wanted = segment_size(index);
  const std::uint64_t start = index * crypto::BROTLI_SEGMENT;
  std::optional<ReadAhead> pieces;
  if (archive_) {
    pieces.emplace(archive_reader(*archive_), SEGMENT_READ_PIECE, size(), start, wanted);
  } else {
    pieces.emplace(fd_, SEGMENT_READ_PIECE, size(), start, wanted);
  }
  std::uint64_t got = 0;
  for (;;) {
    if (interrupted()) return fail(interruption());
    auto read = pieces->next();
    // An archive's reader names the entry it was reading.
    if (!read) return fail(archive_ ? std::move(read.error()) : reading(std::move(read.error())));
    if (read->empty()) break;
    got += read->size();
    // The taker wants no more: the result is false, and nothing is recorded or compared for a part
    // of a segment.
    if (!take(*read)) return false;
  }
  // Fewer bytes than listed means that the file shrank; this comes first, so a short read is never
  // recorded.
  if (got != wanted) return fail(changed(index));
  auto& recorded = prints_[static_cast<std::size_t>(index)];
  if (print == Print::record) {
    recorded = pieces->digest();
  } else if (recorded != pieces->digest()) {
    return fail(changed(index));
  }
  return true;
}

Result<void> FileSnapshot::check_unchanged() const {
  if (archive_) return {};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(reading(Error::msg(std::strerror(errno))));
  // Asks the open descriptor, not the path. The change time counts too, so even a new file mode is
  // taken as a change.
  if (!(identity_of(st) == identity_)) return fail(changed());
  return {};
}

}  // namespace hushpost
