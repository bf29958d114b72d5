// Unpacking a downloaded tar archive. Every entry is checked before anything is written,
// so a hostile archive leaves no trace: only regular files, folders, symbolic links and
// hard links to the archive's own files; relative names without "..", no longer than
// PATH_MAX, none of them reached through a link the archive makes, none starting with a
// dot at the top level, no top-level name already present; no set-user-ID, set-group-ID
// or sticky bits; owners never restored, permission bits as the umask leaves them. The
// entries are written into a private folder (mode 0700) made inside the target, and their
// top-level names are then moved into place, each refused if something took the name in
// the meantime. The checks take time in proportion to the archive's size, and an
// interrupt ends either pass between entries and between data blocks.
// Thread safety: plain functions; extract_tar changes the working directory while it
// writes, so it runs while no other thread uses relative paths.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace hushpost {

// True when the file starts with a tar header (the ustar magic). The OS's errors come
// under "reading <path>".
[[nodiscard]] Result<bool> is_tar(const std::filesystem::path& archive);

// Checks `archive`, then unpacks it into `folder` (which exists; "" is the working
// directory). Returns how many entries were extracted. A refusal names the entry and why,
// under "extracting <archive>"; after a refusal found while moving entries into place, or
// an interrupt (interruption()), the private folder is removed without following links,
// and whatever stays behind is named on standard error.
[[nodiscard]] Result<std::uint64_t> extract_tar(const std::filesystem::path& archive,
                                                const std::filesystem::path& folder);

}  // namespace hushpost
