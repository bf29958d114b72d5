// The bytes of a listing's archive (tar_archive.hpp), read from any offset: headers are
// rendered from the listing, a file's content is read from the file, padding and the
// archive's end are zeros. So a segment of the archive can be read again on its own,
// starting at the entry that holds its first byte. Each entry is checked against its
// listing when the reading reaches it, and a file again when the reading leaves it, so a
// change between the listing and the last read of a file fails naming it.
// Thread safety: one reader belongs to one thread; readers of one listing may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"
#include "shared/tar_archive.hpp"

namespace hushpost {

class TarReader {
 public:
  // `listing` must outlive the reader.
  explicit TarReader(const TarListing& listing) : listing_(listing) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ~TarReader();

  // Fills `into` with the archive's bytes from `offset` on, as far as the archive goes;
  // how many (0 at its end). Errors: "reading <path>" with the OS's text, or
  // tar_changed(); interruption() once the program is interrupted.
  [[nodiscard]] Result<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into);
  // The reading ends: the file it is in, if any, must still be as listed.
  [[nodiscard]] Result<void> finish();

 private:
  [[nodiscard]] Result<void> enter(std::size_t index);

  const TarListing& listing_;
  std::size_t current_ = SIZE_MAX;  // the entry being read
  std::string headers_;             // its headers
  int fd_ = -1;                     // open on it, when it is a file
};

}  // namespace hushpost
