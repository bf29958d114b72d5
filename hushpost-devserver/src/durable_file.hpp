// Crash-safe file writes: a reader sees the old file or the complete new one, never a part.
// Thread-safe: each write uses its own temporary file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace hushpost::devserver {

template <class T>
using IoResult = tl::expected<T, std::string>;

// Temporary files start with this prefix; whatever is left of them after a crash is removed.
inline constexpr std::string_view TEMP_PREFIX = ".tmp-";

// Writes data to a temporary file in dir, fsyncs it, renames it to dir/name and fsyncs dir.
[[nodiscard]] IoResult<void> write_file_durably(const std::filesystem::path& dir,
                                                std::string_view name, std::string_view data);

// Makes renames and removals in dir durable.
[[nodiscard]] IoResult<void> sync_directory(const std::filesystem::path& dir);

// The whole content of a regular file.
[[nodiscard]] IoResult<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace hushpost::devserver
