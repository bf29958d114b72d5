// Opening a drop for download: the challenge, the key, the local password check, the
// proof, the session and the metadata. It leaves an open session and everything needed to
// fetch the drop, and saves nothing. Opening locks the drop on the service until the
// session completes or times out. Thread safety: one call at a time, from the command's
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/secret_text.hpp"
#include "download/resume_state.hpp"
#include "hushpost/password_key.hpp"
#include "service/http.hpp"
#include "shared/password_entry.hpp"

namespace hushpost {

inline constexpr std::string_view NOT_FOUND_MESSAGE =
    "drop not found, wrong password, or already downloaded";

// The drop a download works on: the service it is on, and its key.
struct RemoteDrop {
  const HttpClient& client;
  const std::string& server;
  const std::string& drop_key;
};

// What the service gave for the drop that its key opened: what a saved state keeps so
// that a later run opens the same drop again without a new challenge.
struct DropOpening {
  std::string salt_b64;
  std::string argon2_params_str;
  std::string encrypted_metadata_b64;
  std::int64_t chunk_count = 0;  // as the start reply gave it
};

// A drop with an open session: everything fetching and saving its chunks needs.
// Where a resumed download goes on: the chunks before first_chunk, resumed_length bytes,
// are in the file already; every chunk but the last holds chunk_length bytes (0 before
// any chunk is saved).
struct ResumePoint {
  std::uint32_t first_chunk = 0;
  std::uint64_t resumed_length = 0;
  std::uint64_t chunk_length = 0;
};

struct OpenedDrop {
  crypto::PasswordKey key;
  std::string session_id;
  std::uint32_t chunk_count;  // the low 32 bits of the reply's value
  bool multi_use;
  std::int64_t expires_at_unix;
  std::optional<std::uint64_t> file_size;
  bool compressed;
  std::string name;  // the sender's name as it is saved without -o
  DropOpening opening;
  ResumePoint resume;  // where a resumed download goes on; none for a fresh one
};

// The message of a 423 reply, from its retry_after_secs.
[[nodiscard]] std::string locked_message(std::optional<std::int64_t> retry_after_secs);

// A challenge is answered with its own reply while it is younger than this: the local
// service's challenge tokens last five minutes.
inline constexpr std::chrono::seconds CHALLENGE_REUSE{240};

// What becomes of a wrong password: asked again while `ask_again` gives another entry,
// else the opening fails with NOT_FOUND_MESSAGE.
struct PasswordRetry {
  AskAgain ask_again;  // empty: the first wrong password fails
  std::chrono::steady_clock::duration challenge_reuse = CHALLENGE_REUSE;
};

// Asks for a challenge, derives the key (a wrong password is found locally, before the
// proof is sent: each entry that `retry` asks for again is tried on the same challenge,
// or on a new one once it is `challenge_reuse` old), opens a session and reads the
// metadata.
[[nodiscard]] Result<OpenedDrop> open_drop(const RemoteDrop& remote, SecretText password,
                                           const PasswordRetry& retry = {});

// A new session for a drop whose key is known already.
[[nodiscard]] Result<OpenedDrop> reopen_drop(const RemoteDrop& remote,
                                             const crypto::PasswordKey& key);

// The drop as a saved state recorded it, without any request: the key derived from the
// saved salt must open the saved metadata (a wrong password is asked again as `retry`
// says, else NOT_FOUND_MESSAGE). The session is the saved one; an uncompressed drop goes
// on after the chunks saved, a compressed one from its first byte (the decoder's state is
// not kept).
[[nodiscard]] Result<OpenedDrop> open_saved_drop(SecretText password, const ResumeState& saved,
                                                 const PasswordRetry& retry = {});

}  // namespace hushpost
