// Several files and folders sent as one POSIX (pax) tar archive, written on the fly. The
// tree is listed first (sorted, so the same tree always gives the same bytes); each entry
// keeps only its name, type, permission bits, size, modification time and link target.
// Symbolic links are stored as links, never followed; sockets, devices and FIFOs are left
// out with a warning. Thread safety: a listing is read-only once made; writes may run on
// any one thread (doc/architecture.md).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hushpost {

inline constexpr std::string_view TAR_CONTENT_TYPE = "application/x-tar";

enum class TarKind { file, folder, link };

struct TarEntry {
  std::string name;             // inside the archive, "/"-separated
  std::filesystem::path path;   // on this machine
  TarKind kind = TarKind::file;
  unsigned mode = 0;            // permission bits only
  std::uint64_t size = 0;       // of a file's content
  std::time_t modified = 0;     // whole seconds
  std::string link_target;
  // The file's identity when listed: a change before it is read is caught.
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed {};
};

struct TarListing {
  std::vector<TarEntry> entries;
  std::uint64_t archive_size = 0;  // the whole archive's, in bytes
  std::string drop_name;           // NAME.tar for one folder, hushpost-N-files.tar otherwise
};

// Lists the arguments (each under its entry_name) and the folders' contents, and measures
// the archive. Entries that cannot be stored get a warning line on standard error.
// Errors: the OS's, under "reading <path>".
[[nodiscard]] Result<TarListing> list_tar(const std::vector<std::filesystem::path>& arguments);

// Writes the archive to `fd` (a socket or pipe), checking that every file is still as it
// was listed; a changed one fails as "reading <path>: the file changed while it was being
// uploaded". Writing errors (the reader gone) come under "writing the archive".
[[nodiscard]] Result<void> write_tar(const TarListing& listing, int fd);

}  // namespace hushpost
