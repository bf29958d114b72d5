// What a download that failed after its session opened keeps so that the same command
// can continue it: one file per (server, drop key) under $XDG_STATE_HOME/hushpost (or
// ~/.local/state/hushpost), private to the user. It never holds the password, the key or
// the check value: a resumed run asks for the password and proves it again locally.
// Thread safety: plain values and functions; one run owns the file of its drop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace hushpost {

struct ResumeState {
  std::string server;         // the base URL without trailing "/"
  std::string drop_key_hash;  // SHA-256 of the drop key, hex
  // The -o target as resolved; none when the sender's name is used, in `folder`.
  std::optional<std::filesystem::path> output;
  std::filesystem::path folder;     // absolute
  std::filesystem::path partial;    // absolute
  std::uint64_t synced_length = 0;  // on disk for sure; anything after it is cut
  std::uint32_t chunks_saved = 0;   // whole chunks within synced_length
  std::string session_id;
  std::string salt_b64;
  std::string argon2_params_str;
  std::string encrypted_metadata_b64;
  std::int64_t chunk_count = 0;  // as the start reply gave it
  bool multi_use = false;
  std::int64_t expires_at_unix = 0;
  std::optional<std::uint64_t> file_size;
  bool compressed = false;
  std::int64_t saved_at_unix = 0;
};

// The folder of resume states; none when neither XDG_STATE_HOME (absolute) nor HOME is set.
[[nodiscard]] std::optional<std::filesystem::path> state_folder();

// The base URL as the state names it: without trailing "/".
[[nodiscard]] std::string state_server(std::string_view server);

// The state file of a drop on a server, within `folder`.
[[nodiscard]] std::filesystem::path state_file(const std::filesystem::path& folder,
                                               std::string_view server, std::string_view drop_key);

// SHA-256 of the drop key, hex: how a state names its drop without holding the key.
[[nodiscard]] std::string drop_key_hash(std::string_view drop_key);

// The state in `file`; none when there is none or it cannot be read.
[[nodiscard]] std::optional<ResumeState> load_state(const std::filesystem::path& file);

// Replaces the state in `file` as a whole (written beside it, synced, renamed), creating
// its folder (0700) when missing; the file is 0600.
[[nodiscard]] Result<void> save_state(const std::filesystem::path& file, const ResumeState& state);

void remove_state(const std::filesystem::path& file) noexcept;

// A state in `folder` of this drop key, whatever its server.
[[nodiscard]] std::optional<ResumeState> state_of_drop(const std::filesystem::path& folder,
                                                       std::string_view drop_key);

// Removes every state of a drop that has expired by `now` (Unix seconds), with its
// partial file. A drop lives seven days at most, so a state without an expiry goes
// seven days after it was saved.
void remove_expired_states(const std::filesystem::path& folder, std::int64_t now) noexcept;

}  // namespace hushpost
