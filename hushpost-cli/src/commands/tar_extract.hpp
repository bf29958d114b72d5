// Unpacking a downloaded tar archive. Every entry is checked before anything is written,
// so a hostile archive leaves no trace: only regular files, folders, symbolic links and
// hard links to the archive's own files; relative names without "..", none of them
// reached through a link the archive makes, none starting with a dot at the top level,
// none already present; no set-user-ID, set-group-ID or sticky bits; owners never restored.
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace hushpost {

// True when the file starts with a tar header (the ustar magic). The OS's errors come
// under "reading <path>".
[[nodiscard]] Result<bool> is_tar(const std::filesystem::path& archive);

// Checks `archive`, then unpacks it into `folder` (which exists). Returns how many
// entries were extracted. A refusal names the entry and why, under "extracting <archive>".
[[nodiscard]] Result<std::uint64_t> extract_tar(const std::filesystem::path& archive,
                                                const std::filesystem::path& folder);

}  // namespace hushpost
