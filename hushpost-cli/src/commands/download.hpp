// The `download` command: the challenge handshake, then fetching, opening and saving
// every chunk. Thread safety: one call per run, from the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/password.hpp"
#include "hushpost/kdf.hpp"
#include "service/http.hpp"

namespace hushpost {

inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "drop not found, wrong password, or already downloaded";
inline constexpr std::string_view DEFAULT_FILE_NAME = "download";

// What the handshake settles for saving the drop.
struct OpenDownload {
  crypto::PasswordKey key;
  std::string session_id;
  std::uint32_t chunk_count;  // the low 32 bits of the reply's value
  bool multi_use;
  std::int64_t expires_at_unix;
  std::optional<std::uint64_t> file_size;
  bool compressed;
  std::filesystem::path output;
  // True when the name came from the sender's metadata: then it never replaces a file.
  bool output_from_metadata;
};

// The saved file's path when no OUTPUT is given: the final component of `filename`
// (after the last "/" or "\", without a drive prefix), or "download".
[[nodiscard]] std::filesystem::path default_output_path(const std::optional<std::string>& filename);

// The message of a 423 reply, from its retry_after_secs.
[[nodiscard]] std::string locked_message(std::optional<std::int64_t> retry_after_secs);

// The expiry as the availability line shows it.
[[nodiscard]] std::string expiry_text(std::int64_t expires_at_unix);

// Saves every chunk of an open download and reports on standard error, or with `json` as
// one JSON object on standard output.
[[nodiscard]] Result<void> save_drop(const HttpClient& client, const std::string& server,
                                     const std::string& drop_key, OpenDownload drop, bool json);

// The password is obtained before anything else.
[[nodiscard]] Result<void> cmd_download(const HttpClient& client, std::string server,
                                        std::string drop_key, PasswordSource password,
                                        std::optional<std::filesystem::path> output,
                                        bool json = false);

}  // namespace hushpost
