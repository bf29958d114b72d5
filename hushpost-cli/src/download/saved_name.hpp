// The names a download is saved under: what is kept of the sender's file name, and how a
// name is shortened to what the folder's file system takes. Thread safety: pure functions
// (name_limit asks the file system).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hushpost {

inline constexpr std::string_view DEFAULT_FILE_NAME = "download";
// Put after a target's name while its content arrives.
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// The saved file's name when no OUTPUT is given: the final component of `filename` (after
// the last "/" or "\", without a drive prefix) without leading dots, so a sender cannot
// plant a hidden file (a login script, a tool's configuration), and with each control or
// bidirectional character replaced by "_"; "download" when nothing usable is left or the
// name holds a NUL, which no file name can.
[[nodiscard]] std::filesystem::path default_output_path(const std::optional<std::string>& filename);

// `name` with " (n)" before its extension when n > 0 ("report.pdf", 2 -> "report (2).pdf"),
// shortened to at most max_bytes by cutting the part before the extension on a UTF-8
// character boundary. An extension that leaves no room is cut like the rest.
[[nodiscard]] std::string fitted_name(std::string_view name, unsigned n, std::size_t max_bytes);

// The longest name a download may give a file in `folder`: the file system's limit less
// room for PARTIAL_SUFFIX.
[[nodiscard]] std::size_t name_limit(const std::filesystem::path& folder);

}  // namespace hushpost
