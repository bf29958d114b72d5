// The /v2 contract without HTTP: upload sessions, challenges, download sessions, expiry and
// the multi-use cap, over a Storage. Thread safety: every method may be called from any
// number of threads at once; one mutex guards the state and is never held while a chunk body
// is read or written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hushpost/bytes.hpp"
#include "reply.hpp"
#include "storage.hpp"

namespace hushpost::devserver {

inline constexpr std::int64_t MAX_CHUNK_SIZE = 64 * 1024 * 1024;
inline constexpr std::int64_t ENVELOPE_OVERHEAD = 28;

struct ServiceLimits {
  std::int64_t max_chunk_size = MAX_CHUNK_SIZE;
  std::int64_t max_expiry_secs = 7 * 24 * 3600;
  std::int64_t challenge_ttl_secs = 300;
  // A download session that sees no request for this long ends, so a crashed client does not
  // lock its drop for good.
  std::int64_t download_idle_secs = 1800;
  // An upload that sees no request for this long is abandoned and purged.
  std::int64_t upload_idle_secs = 3600;
  // A multi-use drop is removed after this many completed downloads.
  std::int64_t multi_use_cap = 200;
  std::size_t max_json_body = 1024 * 1024;
};

// What a chunk route names: the X-Session-Id header, when sent, and the index as the path
// writes it. Views into the request.
struct ChunkTarget {
  std::optional<std::string_view> session_id;
  std::string_view index;
};

// Unix seconds. Injected so tests can move time.
using Clock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_now_unix();

class DropService {
 public:
  DropService(std::unique_ptr<Storage> storage, ServiceLimits limits, Clock clock,
              WarningSink warn);

  // Loads the stored drops. Unfinished uploads cannot be resumed (their session died with the
  // previous process) and are removed, as are expired drops.
  [[nodiscard]] IoResult<void> load();

  [[nodiscard]] Reply upload_init(std::string_view body);
  [[nodiscard]] Reply upload_chunk(const ChunkTarget& target, SharedBytes envelope);
  [[nodiscard]] Reply upload_finalize(std::string_view body);
  [[nodiscard]] Reply download_challenge(std::string_view body);
  [[nodiscard]] Reply download_start(std::string_view body);
  [[nodiscard]] Reply download_chunk(const ChunkTarget& target);
  [[nodiscard]] Reply download_complete(std::string_view body);

  // The longest request body a chunk upload may send: the largest chunk and its sealing.
  [[nodiscard]] std::size_t max_envelope_size() const noexcept {
    return static_cast<std::size_t>(limits_.max_chunk_size + ENVELOPE_OVERHEAD);
  }

  // Removes expired drops and abandoned uploads, and forgets stale sessions and challenges.
  // Returns the number of drops removed.
  std::size_t purge();

  // For the test controls: every drop with its stored fields (not the plain check), and one
  // stored chunk envelope as it is kept.
  [[nodiscard]] Json describe_drops() const;
  [[nodiscard]] Reply stored_chunk(std::string_view drop_key, std::string_view index) const;

 private:
  struct DropState {
    DropRecord record;
    std::string upload_session;  // until finalized
    std::set<std::uint32_t> stored_chunks;
    std::int64_t last_upload_activity = 0;
    int writes_in_flight = 0;
    std::string download_session;  // the open download session, if any
  };
  struct DownloadSession {
    std::string drop_key;
    std::int64_t last_activity = 0;
  };
  struct Challenge {
    std::string drop_key;
    crypto::Bytes nonce;
    std::int64_t expires_at = 0;
  };

  // A chunk request whose session was found: its drop and the index, with mutex_ held for as
  // long as `lock` is.
  struct OpenChunk {
    std::unique_lock<std::mutex> lock;
    DropState* drop = nullptr;
    std::uint32_t index = 0;
    std::int64_t now = 0;
  };
  // The drop of an upload or download session, found with mutex_ held; nullptr if none.
  using SessionLookup = DropState* (DropService::*)(std::string_view session_id,
                                                    std::int64_t now);

  // The one reader of the chunk routes: the session header, the index and the session's drop,
  // or the reply that refuses the request (400 for the header or the index, else 404 with
  // `not_found`).
  [[nodiscard]] tl::expected<OpenChunk, Reply> open_chunk(const ChunkTarget& target,
                                                          SessionLookup lookup,
                                                          const char* not_found);

  // All of these run with mutex_ held.
  [[nodiscard]] DropState* upload_session_drop(std::string_view session_id, std::int64_t now);
  // Counts as activity of the download session.
  [[nodiscard]] DropState* download_session_drop(std::string_view session_id, std::int64_t now);
  [[nodiscard]] DropState* downloadable_drop(const std::string& drop_key, std::int64_t now);
  [[nodiscard]] DownloadSession* active_download(std::string_view session_id, std::int64_t now);
  void end_download(const std::string& session_id);
  // Takes the drop out of service and removes its record; returns the key whose files the
  // caller removes once the mutex is released.
  std::string retire_drop(std::map<std::string, DropState>::iterator it);

  void remove_files(const std::vector<std::string>& drop_keys);

  std::unique_ptr<Storage> storage_;
  ServiceLimits limits_;
  Clock clock_;
  WarningSink warn_;

  mutable std::mutex mutex_;
  std::map<std::string, DropState> drops_;
  std::map<std::string, std::string, std::less<>> upload_sessions_;  // session -> drop key
  std::map<std::string, DownloadSession, std::less<>> download_sessions_;
  std::map<std::string, Challenge, std::less<>> challenges_;
};

}  // namespace hushpost::devserver
