// Several files and folders sent as one POSIX (pax) tar archive. The tree is listed first
// (sorted, so the same tree always gives the same bytes); each entry keeps only its name,
// type, permission bits, size, modification time and link target. The archive is then a
// function of the listing: every entry's place in it is known before a byte is read, so
// it is measured without being written and read from any offset (tar_reader.hpp).
// Symbolic links inside folders are stored as links, never followed; an argument that is
// a link is followed, as the user named what it points to. Sockets, devices and FIFOs are
// left out with a warning.
// Thread safety: a listing is read-only once made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "shared/tar_header.hpp"

namespace hushpost {

inline constexpr std::string_view TAR_CONTENT_TYPE = "application/x-tar";

struct TarEntry {
  std::string name;            // inside the archive, "/"-separated
  std::filesystem::path path;  // on this machine
  TarKind kind = TarKind::file;
  unsigned mode = 0;         // permission bits only
  std::uint64_t size = 0;    // of a file's content
  std::time_t modified = 0;  // whole seconds
  std::string link_target;
  bool followed = false;  // an argument: reached through a link if it is one
  // The identity it had when listed: a change before or while it is read is caught.
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed {};
  // Its place in the archive: headers from `offset`, then the content, then padding.
  std::uint64_t offset = 0;
  std::uint64_t header_size = 0;

  [[nodiscard]] TarHeaderFields header_fields() const {
    return {name, kind, mode, size, modified, link_target};
  }
  [[nodiscard]] std::uint64_t content_offset() const { return offset + header_size; }
  [[nodiscard]] std::uint64_t end() const { return content_offset() + tar_padded(size); }
};

struct TarListing {
  std::vector<TarEntry> entries;   // in archive order
  std::uint64_t archive_size = 0;  // the whole archive's, in bytes
  std::string drop_name;           // NAME.tar for one folder, hushpost-N-files.tar otherwise

  // The entry whose headers, content or padding hold the archive's byte `at`;
  // entries.size() for the zeros that end the archive.
  [[nodiscard]] std::size_t entry_at(std::uint64_t at) const;
  // The first file whose content overlaps bytes [from, to) of the archive, else the first
  // entry that does; entries.size() when only the end does.
  [[nodiscard]] std::size_t first_file_in(std::uint64_t from, std::uint64_t to) const;
};

// Lists the arguments (each under its entry_name) and the folders' contents, and lays
// out the archive. Entries that cannot be stored get a warning line on standard error.
// Errors: the OS's, under "reading <path>".
[[nodiscard]] Result<TarListing> list_tar(const std::vector<std::filesystem::path>& arguments);

// "reading <path>": the context of every failure to read an entry.
[[nodiscard]] Error tar_reading(const std::filesystem::path& path, Error cause);
// "reading <path>: the file changed while it was being uploaded".
[[nodiscard]] Error tar_changed(const std::filesystem::path& path);

}  // namespace hushpost
