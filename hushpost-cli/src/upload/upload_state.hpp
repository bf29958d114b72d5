// What an upload that failed after its init request keeps so that the same command can
// continue it: one state per (server, source) in the "upload" kind of the saved states
// (shared/state_store.hpp). It holds the drop key and the session, the sealed check and
// metadata, the options, the payload's identity (a fingerprint of each chunk's plaintext)
// and the chunks the service acknowledged; never the password, the key or the plain check
// value. Before the password is entered only the store's checks and the form below apply;
// its MAC, under a key derived from the password key, is checked before anything in it
// is acted on. Thread safety: plain values and functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hushpost/bytes.hpp"
#include "hushpost/password_key.hpp"
#include "shared/state_store.hpp"
#include "shared/tar_archive.hpp"

namespace hushpost {

// The most chunks a state describes, and what each adds to its size at most (a
// fingerprint in hex with its quotes and comma, and one flag).
inline constexpr std::uint64_t UPLOAD_STATE_MAX_CHUNKS = std::uint64_t{1} << 20;
inline constexpr std::size_t UPLOAD_STATE_BYTES_PER_CHUNK = 24;
// Everything but the chunks: four paths' worth of members and the sealed metadata.
inline constexpr std::size_t UPLOAD_STATE_BASE_SIZE = 64 * 1024;
inline constexpr StateKind UPLOAD_STATES{
    "upload", UPLOAD_STATE_BASE_SIZE + UPLOAD_STATE_MAX_CHUNKS* UPLOAD_STATE_BYTES_PER_CHUNK,
    "hushpost upload state v1"};

// XXH3-64 of a chunk's plaintext, 16 lower-case hex digits.
[[nodiscard]] std::string chunk_fingerprint(crypto::ByteView plaintext);

// The options that shape a drop: a rerun with others starts afresh.
struct UploadOptions {
  std::string expiry;  // as given
  bool multi_use = false;
  std::optional<std::string> name;  // --name
  friend bool operator==(const UploadOptions&, const UploadOptions&) = default;
};

struct UploadState {
  std::string server;       // the base URL without trailing "/"
  std::string source_hash;  // SHA-256 of the source's identity, hex (source_identity)
  UploadOptions options;
  std::string drop_key;
  std::string session_id;
  std::string salt_b64;
  std::string argon2_params_str;
  std::string encrypted_metadata_b64;
  std::string encrypted_check_b64;
  std::int64_t chunk_count = 0;
  std::int64_t expires_at_unix = 0;  // from the first run's init
  bool compressed = false;
  std::uint64_t file_size = 0;
  std::uint64_t payload_size = 0;
  // One per chunk: its fingerprint, empty while the chunk was never cut.
  std::vector<std::string> fingerprints;
  std::vector<bool> acknowledged;  // one per chunk
  bool finalize_sent = false;      // its reply may have been lost
  std::int64_t saved_at_unix = 0;

  [[nodiscard]] std::uint64_t chunks_sent() const;
};

// What names a source: its absolute canonical path(s), in order.
[[nodiscard]] std::vector<std::filesystem::path> source_paths(
    const std::vector<std::filesystem::path>& files);

// SHA-256 (hex) of what identifies a source as it is now: for a regular file its path,
// device, inode, size and modification time; for a listing its paths and every entry's
// name, type, mode, size, time and link target. None when a path cannot be examined, or
// for a single path that is not a regular file (a pipe or a device is read only once).
[[nodiscard]] std::optional<std::string> source_identity(
    const std::vector<std::filesystem::path>& paths, const TarListing* listing);

// The state file of a source on a server, within the kind's folder.
[[nodiscard]] std::filesystem::path upload_state_file(
    const std::filesystem::path& folder, std::string_view server,
    const std::vector<std::filesystem::path>& paths);

// The state in `file` as saved, checked for its form (members, lengths, size for its
// chunks) but not yet for its MAC; none when there is no file.
[[nodiscard]] Result<std::optional<UploadState>> read_upload_state(
    const std::filesystem::path& file);

// The state's MAC under the key it was saved with matches; "its MAC does not match" if not.
[[nodiscard]] Result<void> check_upload_state(const std::filesystem::path& file,
                                              const UploadState& state,
                                              const crypto::PasswordKey& key);

// Replaces the state in `file` as a whole, with its MAC under the key's state key.
[[nodiscard]] Result<void> save_upload_state(const std::filesystem::path& file,
                                             const UploadState& state,
                                             const crypto::PasswordKey& key);

// Removes the state and its lock file.
void remove_upload_state(const std::filesystem::path& file) noexcept;

// Removes every upload state whose drop would have expired by `now` (Unix seconds).
void remove_expired_upload_states(const std::filesystem::path& root, std::int64_t now);

}  // namespace hushpost
