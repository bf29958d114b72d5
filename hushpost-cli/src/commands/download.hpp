// The `download` command: the challenge handshake, then fetching, opening and saving
// every chunk; a download that failed after its session opened continues where it
// stopped when the same command runs again. Thread safety: one call per run, from the
// main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/download_target.hpp"
#include "commands/resume_state.hpp"
#include "commands/saved_name.hpp"
#include "common/error.hpp"
#include "common/local_file.hpp"
#include "common/password.hpp"
#include "hushpost/password_key.hpp"
#include "service/http.hpp"

namespace hushpost {

inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "drop not found, wrong password, or already downloaded";

// What the handshake settles for saving the drop.
struct OpenDownload {
  crypto::PasswordKey key;
  std::string session_id;
  std::uint32_t chunk_count;  // the low 32 bits of the reply's value
  bool multi_use;
  std::int64_t expires_at_unix;
  std::optional<std::uint64_t> file_size;
  bool compressed;
  std::string name;  // the sender's name as it is saved without -o
  // Where a resumed download goes on: the chunks before first_chunk, resumed_length
  // bytes, are in the file already.
  std::uint32_t first_chunk = 0;
  std::uint64_t resumed_length = 0;
};

// The state a run keeps so that a failure can be resumed, and where it keeps it.
struct KeptState {
  std::filesystem::path file;
  ResumeState state;
};

// A new session for a resumed download whose old one the service refused: the same
// drop from the same chunk, or from the start when the drop is not the one saved. The
// state becomes the new session's.
using Reopen = std::function<Result<OpenDownload>(const OpenDownload& refused, ResumeState& state)>;

// The message of a 423 reply, from its retry_after_secs.
[[nodiscard]] std::string locked_message(std::optional<std::int64_t> retry_after_secs);

// The expiry as the availability line shows it.
[[nodiscard]] std::string expiry_text(std::int64_t expires_at_unix);

// "resuming at 128.00 MiB of 572.00 MiB", or the compressed drop's line.
[[nodiscard]] std::string resuming_line(const OpenDownload& drop);

// Saves every chunk of an open download into `file`, moves it into place and reports on
// standard error. With `kept`, each chunk on disk is recorded there, and a failure says
// how to resume; with `reopen`, a first chunk request that the service refuses (4xx)
// goes on in a new session. With `json`, the result is one JSON object on standard output
// instead of the report lines.
[[nodiscard]] Result<void> save_drop(const HttpClient& client, const std::string& server,
                                     const std::string& drop_key, OpenDownload drop,
                                     const DownloadTarget& target, OutputFile file,
                                     std::optional<KeptState> kept, const Reopen& reopen,
                                     bool json);

// The password is obtained before anything else, then the output is checked.
[[nodiscard]] Result<void> cmd_download(const HttpClient& client, std::string server,
                                        std::string drop_key, PasswordSource password,
                                        std::optional<std::filesystem::path> output,
                                        bool extract = false, bool json = false);

}  // namespace hushpost
