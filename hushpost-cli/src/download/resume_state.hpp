// What a download that failed after its session opened keeps so that the same command
// can continue it: one state per (server, drop key) in the "download" kind of the saved
// states (shared/state_store.hpp). It never holds the password, the key or the check
// value: a resumed run asks for the password and proves it again locally. A state is
// believed only once its folder and file pass the store's checks, its MAC (under a key
// derived from the drop key) matches, its partial file has one of the forms this program
// makes and its lengths agree with the drop. Thread safety: plain values and functions;
// one run owns the file of its drop.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "shared/state_store.hpp"

namespace hushpost {

// Paths of up to 4096 bytes, three of them in Base64, and the sealed metadata fit.
inline constexpr StateKind DOWNLOAD_STATES{"download", 64 * 1024, "hushpost download state v2"};

struct ResumeState {
  std::string server;         // the base URL without trailing "/"
  std::string drop_key_hash;  // SHA-256 of the drop key, hex
  // The -o target as resolved; none when the sender's name is used, in `folder`.
  std::optional<std::filesystem::path> output;
  std::filesystem::path folder;   // absolute
  std::filesystem::path partial;  // absolute
  std::uint64_t partial_dev = 0;  // the partial file this program created
  std::uint64_t partial_ino = 0;
  std::uint64_t synced_length = 0;  // on disk for sure; anything after it is cut
  std::uint32_t chunks_saved = 0;   // whole chunks within synced_length
  // The length of every chunk but the last, as the first chunk saved showed it (our own
  // uploads cut CHUNK_SIZE; another uploader may cut others); 0 before any chunk.
  std::uint64_t chunk_length = 0;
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

// The state file of a drop on a server, within the kind's folder.
[[nodiscard]] std::filesystem::path state_file(const std::filesystem::path& folder,
                                               std::string_view server, std::string_view drop_key);

// SHA-256 of the drop key, hex: how a state names its drop without holding the key.
[[nodiscard]] std::string drop_key_hash(std::string_view drop_key);

// The lengths of an uncompressed drop's state agree with its chunks: `synced_length` is
// min(chunks_saved x chunk_length, file_size), and a chunk is no longer than a service
// may hold. A compressed drop is fetched again from its start, so it saves no length.
[[nodiscard]] Result<void> check_lengths(const ResumeState& state);

// The state in `file`, checked under its drop key; none when there is no file. The error
// says why a state is refused.
[[nodiscard]] Result<std::optional<ResumeState>> load_state(const std::filesystem::path& file,
                                                            std::string_view drop_key);

// Replaces the state in `file` as a whole, with its MAC under the drop key's state key;
// the folders are made when missing, and checked.
[[nodiscard]] Result<void> save_state(const std::filesystem::path& file, const ResumeState& state,
                                      std::string_view drop_key);

// The partial path has a form this program makes: TARGET.part beside the recorded -o
// target, NAME.part in the recorded folder for the sender's name, or
// hushpost-<12 hex>.part in the recorded folder; absolute, without "." or "..".
[[nodiscard]] Result<void> check_partial_form(const ResumeState& state);

// The file found at the partial path (its status, taken without following a link) is the
// one this program created: the recorded device and inode, the user's, one link, regular.
[[nodiscard]] Result<void> check_partial_identity(const ResumeState& state, const struct stat& st);

// A valid state in the kind's `folder` of this drop key, whatever its server.
[[nodiscard]] std::optional<ResumeState> state_of_drop(const std::filesystem::path& folder,
                                                       std::string_view drop_key);

// Removes every download state whose drop has expired by `now` (Unix seconds), with its
// partial file when that passes the form and identity checks. A drop lives seven days
// at most, so a state without an expiry goes seven days after it was saved.
void remove_expired_states(const std::filesystem::path& root, std::int64_t now);

}  // namespace hushpost
