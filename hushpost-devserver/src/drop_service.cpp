// The rules of the /v2 contract: what each route checks, stores and answers.
#include "drop_service.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "hushpost/base64.hpp"
#include "hushpost/kdf.hpp"
#include "hushpost/proof.hpp"
#include "hushpost/random.hpp"
#include "ids.hpp"
#include "wire_records.hpp"

namespace hushpost::devserver {

namespace {
// Carries a drop from init, chunk uploads and finalize through challenge, start, chunk downloads
// and complete, with live state in maps under one mutex and records and chunk bodies in the
// storage. A session id leads to its drop key and the drop names its session in turn, so both ends
// must change together. Bodies are parsed before the mutex is taken, and chunk bodies move while
// it is released; meanwhile a write counter or an open download session holds the drop in place.
// Record changes are saved before the maps follow, so a failed save leaves the drop's record in
// memory as it was.
constexpr std::size_t CHALLENGE_NONCE_LEN = 32;
// Chunk indexes are unsigned 32-bit numbers, so a drop has at most 2^32 chunks.
constexpr std::int64_t MAX_CHUNK_COUNT = std::int64_t{1} << 32;

const char* const DROP_NOT_FOUND = "drop not found";
const char* const UPLOAD_SESSION_NOT_FOUND = "upload session not found";
const char* const DOWNLOAD_SESSION_NOT_FOUND = "download session not found";

Reply empty_ok() { return json_reply(200, Json::object()); }

Reply too_large(std::size_t limit) {
  return api_error(413, "request body larger than " + std::to_string(limit) + " bytes");
}

// A request record read from a JSON body, or the reply that refuses the body: 413 when it
// is over the limit, 400 when it does not read.
template <class Record, class Reader>
tl::expected<Record, Reply> read_body(std::string_view body, std::size_t limit, Reader reader) {
  // The size is checked before parsing, so an oversized body costs no parse. A body of exactly
  // `limit` bytes passes.
  if (body.size() > limit) {
    return tl::unexpected(too_large(limit));
  }
  auto record = reader(body);
  if (!record) {
    return tl::unexpected(api_error(400, record.error()));
  }
  return std::move(*record);
}

// The first field of an init request that is not canonical standard Base64, if any.
std::optional<std::string> first_bad_base64(const UploadInitReq& req) {
  // Pointers into `req`, so nothing is copied. The decoded bytes are dropped; the record keeps the
  // Base64 text.
  const std::pair<const char*, const std::string*> fields[] = {
      {"encrypted_metadata_b64", &req.encrypted_metadata_b64},
      {"encrypted_check_b64", &req.encrypted_check_b64},
      {"plaintext_check_b64", &req.plaintext_check_b64},
      {"salt_b64", &req.salt_b64},
  };
  for (const auto& [name, value] : fields) {
    if (!crypto::base64_decode(*value)) {
      return std::string(name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> init_error(const UploadInitReq& req, std::int64_t now,
                                      const ServiceLimits& limits) {
  if (auto field = first_bad_base64(req)) {
    return "`" + *field + "` is not valid standard Base64";
  }
  if (auto params = crypto::parse_argon2_params(req.argon2_params_str); !params) {
    return "`argon2_params_str`: " + params.error();
  }
  if (req.chunk_size < 0 || req.chunk_size > limits.max_chunk_size) {
    return "`chunk_size` must be between 0 and " + std::to_string(limits.max_chunk_size);
  }
  // Zero chunks is allowed: such a drop refuses every index and can be finalized at once, since 0
  // stored equals 0 declared.
  if (req.chunk_count < 0 || req.chunk_count > MAX_CHUNK_COUNT) {
    return "`chunk_count` must be between 0 and " + std::to_string(MAX_CHUNK_COUNT);
  }
  if (req.expires_at_unix <= now) {
    return std::string("`expires_at_unix` is not in the future");
  }
  // The check above leaves the expiry later than `now`, so with a clock past the epoch this
  // difference is positive and cannot overflow. With the default limit of 604800 and now = 1000,
  // 605800 passes and 605801 is refused.
  if (req.expires_at_unix - now > limits.max_expiry_secs) {
    return "`expires_at_unix` is more than " + std::to_string(limits.max_expiry_secs) +
           " seconds ahead";
  }
  return std::nullopt;
}

bool proof_matches(const DropRecord& record, crypto::ByteView nonce, crypto::ByteView proof) {
  const auto check = crypto::base64_decode(record.plaintext_check_b64);  // validated at init
  // The length test must come before the comparison below, which reads PROOF_LEN bytes from both
  // buffers whatever their real size.
  if (!check || proof.size() != crypto::PROOF_LEN) {
    return false;
  }
  const auto expected = crypto::compute_download_proof(*check, nonce);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the answer's timing does not
  // tell how much of a proof was right.
  return CRYPTO_memcmp(expected.data(), proof.data(), crypto::PROOF_LEN) == 0;
}
}  // namespace

std::int64_t system_now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

DropService::DropService(std::unique_ptr<Storage> storage, ServiceLimits limits, Clock clock,
                         WarningSink warn)
    : storage_(std::move(storage)),
      limits_(limits),
      clock_(std::move(clock)),
      warn_(std::move(warn)) {}

IoResult<void> DropService::load() {
  auto records = storage_->load();
  if (!records) {
    return tl::unexpected(records.error());
  }
  const std::int64_t now = clock_();
  std::vector<std::string> doomed;
  std::lock_guard lock(mutex_);
  for (auto& record : *records) {
    if (!record.finalized || record.expires_at_unix <= now) {
      storage_->remove_record(record.drop_key);
      doomed.push_back(record.drop_key);
      continue;
    }
    // Copied first, because the move below takes the key away with the record. Only the record is
    // filled in: a loaded drop starts with no session and an empty chunk set.
    const std::string key = record.drop_key;
    drops_[key].record = std::move(record);
  }
  remove_files(doomed);
  return {};
}

// ---- upload ----

Reply DropService::upload_init(std::string_view body) {
  auto req = read_body<UploadInitReq>(body, limits_.max_json_body, read_upload_init_req);
  if (!req) {
    return std::move(req.error());
  }
  // One clock reading serves the expiry check, the creation time and the first activity time, so
  // they agree with each other.
  const std::int64_t now = clock_();
  if (auto error = init_error(*req, now, limits_)) {
    return api_error(400, *error);
  }
  auto drop_key = new_id();
  auto session_id = new_id();
  if (!drop_key || !session_id) {
    return api_error(500, "rng failed");
  }

  DropState state;
  // Assigns only the request part of the record. The service's own members keep their defaults,
  // not finalized and zero downloads, apart from those set below.
  static_cast<UploadInitReq&>(state.record) = std::move(*req);
  state.record.drop_key = *drop_key;
  state.record.created_at_unix = now;
  state.upload_session = *session_id;
  state.last_upload_activity = now;

  std::lock_guard lock(mutex_);
  // Saved before the maps are touched, so a failed save leaves no drop or session in memory. The
  // saved record is not yet finalized, which is what makes load() discard an upload cut off by a
  // restart.
  if (auto saved = storage_->save_record(state.record); !saved) {
    warn_("init: " + saved.error());
    return api_error(500, "storing the drop failed");
  }
  drops_.emplace(*drop_key, std::move(state));
  upload_sessions_.emplace(*session_id, *drop_key);
  return json_reply(200, {{"drop_key", *drop_key}, {"session_id", *session_id}});
}

tl::expected<DropService::OpenChunk, Reply> DropService::open_chunk(const ChunkTarget& target,
                                                                  SessionLookup lookup,
                                                                  const char* not_found) {
  if (!target.session_id) {
    return tl::unexpected(api_error(400, "missing X-Session-Id header"));
  }
  const auto index = parse_chunk_index(target.index);
  if (!index) {
    return tl::unexpected(api_error(400, "invalid chunk index"));
  }
  // Moves into the OpenChunk on success, so `drop` stays valid until the caller unlocks. On a
  // refusal it is released on return.
  std::unique_lock lock(mutex_);
  const std::int64_t now = clock_();
  DropState* drop = (this->*lookup)(*target.session_id, now);
  if (drop == nullptr) {
    return tl::unexpected(api_error(404, not_found));
  }
  return OpenChunk{std::move(lock), drop, *index, now};
}

DropService::DropState* DropService::upload_session_drop(std::string_view session_id,
                                                         std::int64_t /*now*/) {
  const auto session = upload_sessions_.find(session_id);
  // at() finds its drop because an upload session is erased when the drop is finalized or retired;
  // code that removes drops must keep to that.
  return session == upload_sessions_.end() ? nullptr : &drops_.at(session->second);
}

DropService::DropState* DropService::download_session_drop(std::string_view session_id,
                                                           std::int64_t now) {
  DownloadSession* session = active_download(session_id, now);
  if (session == nullptr) {
    return nullptr;
  }
  // Renewed before the caller looks at the index, so a request for a chunk out of range also keeps
  // the session alive.
  session->last_activity = now;
  return &drops_.at(session->drop_key);
}

Reply DropService::upload_chunk(const ChunkTarget& target, SharedBytes envelope) {
  auto chunk = open_chunk(target, &DropService::upload_session_drop, UPLOAD_SESSION_NOT_FOUND);
  if (!chunk) {
    return std::move(chunk.error());
  }
  const std::uint32_t index = chunk->index;
  DropState& drop = *chunk->drop;
  // Indexes run from 0 to chunk_count - 1: a drop of 3 chunks takes 0, 1 and 2.
  if (index >= drop.record.chunk_count) {
    return api_error(400, "chunk index " + std::to_string(index) + " is not below chunk_count " +
                              std::to_string(drop.record.chunk_count));
  }
  const auto size = static_cast<std::int64_t>(envelope->size());
  if (size < ENVELOPE_OVERHEAD) {
    return api_error(400, "chunk body is shorter than 28 bytes");
  }
  // chunk_size is an upper bound, not an exact length: with chunk_size 1000, bodies of 28 to 1028
  // bytes are accepted.
  if (size > drop.record.chunk_size + ENVELOPE_OVERHEAD) {
    return api_error(413, "chunk body is longer than chunk_size + 28 bytes");
  }
  // Copied while the mutex is held, because the write and the second lookup need the key after the
  // unlock.
  const std::string drop_key = drop.record.drop_key;
  ++drop.writes_in_flight;  // keeps purge and finalize away until the write has ended
  drop.last_upload_activity = chunk->now;
  chunk->lock.unlock();

  const auto stored = storage_->put_chunk(drop_key, index, std::move(envelope));

  std::lock_guard lock(mutex_);
  DropState& written = drops_.at(drop_key);
  // Lowered before the result is looked at: a failed write that left the counter raised would
  // block finalize and purge for this drop for good.
  --written.writes_in_flight;
  written.last_upload_activity = clock_();
  if (!stored) {
    warn_("chunk " + std::to_string(index) + ": " + stored.error());
    return api_error(500, "storing the chunk failed");
  }
  // A set, so an index sent twice counts once: uploads of 0, 1 and 1 give a size of 2, and
  // finalize still refuses a drop of 3 chunks.
  written.stored_chunks.insert(index);
  return empty_ok();
}

Reply DropService::upload_finalize(std::string_view body) {
  auto req = read_body<SessionReq>(body, limits_.max_json_body, read_session_req);
  if (!req) {
    return std::move(req.error());
  }
  std::lock_guard lock(mutex_);
  const auto session = upload_sessions_.find(req->session_id);
  if (session == upload_sessions_.end()) {
    return api_error(404, UPLOAD_SESSION_NOT_FOUND);
  }
  DropState& drop = drops_.at(session->second);
  // Tested apart from the count below, because a write in flight may be replacing an index that is
  // already in the set. A full count alone does not show that the bodies have settled.
  if (drop.writes_in_flight > 0) {
    return api_error(409, "chunk uploads are still in progress");
  }
  const auto stored = static_cast<std::int64_t>(drop.stored_chunks.size());
  if (stored != drop.record.chunk_count) {
    return api_error(409, "upload incomplete: " + std::to_string(stored) + " of " +
                              std::to_string(drop.record.chunk_count) + " chunks stored");
  }
  // The flag is set on a copy, so when the save fails the drop stays unfinalized with its session
  // open, and the client can send finalize again.
  DropRecord finalized = drop.record;
  finalized.finalized = true;
  if (auto saved = storage_->save_record(finalized); !saved) {
    warn_("finalize: " + saved.error());
    return api_error(500, "storing the drop failed");
  }
  drop.record = std::move(finalized);
  // An empty session field tells retire_drop that there is no map entry to erase. The chunk set
  // can go too, since from here the finalized flag stands for all indexes, and stored_chunk relies
  // on that.
  drop.upload_session.clear();
  drop.stored_chunks.clear();
  upload_sessions_.erase(session);
  return json_reply(200, {{"drop_key", drop.record.drop_key}});
}

// ---- download ----

DropService::DropState* DropService::downloadable_drop(const std::string& drop_key,
                                                       std::int64_t now) {
  const auto it = drops_.find(drop_key);
  // Unknown, unfinished and expired drops all give nullptr, so callers answer them alike. The
  // expiry second itself counts as expired: a drop with expiry 5000 is gone at 5000.
  if (it == drops_.end() || !it->second.record.finalized ||
      it->second.record.expires_at_unix <= now) {
    return nullptr;
  }
  return &it->second;
}

DropService::DownloadSession* DropService::active_download(std::string_view session_id,
                                                           std::int64_t now) {
  const auto it = download_sessions_.find(session_id);
  if (it == download_sessions_.end()) {
    return nullptr;
  }
  // An idle session ends when it is next looked up, without waiting for purge. With the default of
  // 1800, one last active at 1000 is still open at 2799 and ends at 2800.
  if (it->second.last_activity + limits_.download_idle_secs <= now) {
    end_download(it->first);
    return nullptr;
  }
  return &it->second;
}

void DropService::end_download(const std::string& session_id) {
  const auto it = download_sessions_.find(session_id);
  if (it == download_sessions_.end()) {
    return;
  }
  if (const auto drop = drops_.find(it->second.drop_key);
      drop != drops_.end() && drop->second.download_session == session_id) {
    drop->second.download_session.clear();
  }
  // Must stay last: active_download passes the map's own key as `session_id`, and this erase
  // destroys it.
  download_sessions_.erase(it);
}

Reply DropService::download_challenge(std::string_view body) {
  auto req = read_body<DownloadChallengeReq>(body, limits_.max_json_body, read_download_challenge_req);
  if (!req) {
    return std::move(req.error());
  }
  auto token = new_id();
  auto nonce = crypto::random_bytes(CHALLENGE_NONCE_LEN);
  if (!token || !nonce) {
    return api_error(500, "rng failed");
  }
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);
  const DropState* drop = downloadable_drop(req->drop_key, now);
  if (drop == nullptr) {
    return api_error(404, DROP_NOT_FOUND);
  }
  const DropRecord& record = drop->record;
  Json reply = {
      {"encrypted_check_b64", record.encrypted_check_b64},
      {"salt_b64", record.salt_b64},
      {"argon2_params_str", record.argon2_params_str},
      {"challenge_token", *token},
      {"challenge_nonce_b64", crypto::base64_encode(*nonce)},
  };
  // The drop key is kept so that the token works for this drop alone. A challenge does not reserve
  // the drop; several may be open for it at once, and the one-download rule is applied in
  // download_start.
  challenges_.emplace(*token, Challenge{record.drop_key, std::move(*nonce),
                                        now + limits_.challenge_ttl_secs});
  return json_reply(200, reply);
}

Reply DropService::download_start(std::string_view body) {
  auto req = read_body<DownloadStartReq>(body, limits_.max_json_body, read_download_start_req);
  if (!req) {
    return std::move(req.error());
  }
  const auto proof = crypto::base64_decode(req->proof_b64);
  // Refused before the token is looked up, so a proof that does not decode leaves the challenge
  // usable.
  if (!proof) {
    return api_error(400, "`proof_b64` is not valid standard Base64");
  }
  auto session_id = new_id();
  if (!session_id) {
    return api_error(500, "rng failed");
  }
  const std::int64_t now = clock_();
  std::lock_guard lock(mutex_);

  // A token answers one start request, right or wrong.
  const auto challenge_it = challenges_.find(req->challenge_token);
  if (challenge_it == challenges_.end()) {
    return api_error(403, "challenge token is unknown, expired or already used");
  }
  // Moved out and erased before the checks, so a late, mismatched or wrong answer uses the token
  // up, and so does the 423 below. The client needs a new challenge for its next try.
  const Challenge challenge = std::move(challenge_it->second);
  challenges_.erase(challenge_it);
  if (challenge.expires_at <= now || challenge.drop_key != req->drop_key) {
    return api_error(403, "challenge token is unknown, expired or already used");
  }

  // Looked up again because the drop may have expired or been removed since the challenge was
  // issued.
  DropState* drop = downloadable_drop(req->drop_key, now);
  if (drop == nullptr) {
    return api_error(404, DROP_NOT_FOUND);
  }
  if (!proof_matches(drop->record, challenge.nonce, *proof)) {
    return api_error(404, "wrong proof");
  }
  // Comes after the proof check, so only a client with the right proof learns that a download is
  // running. If the named session has gone idle, active_download ends it and clears this field,
  // and the start goes on.
  if (!drop->download_session.empty()) {
    if (const DownloadSession* open = active_download(drop->download_session, now)) {
      // Positive, because active_download has just found the session still open. Last activity
      // 1000 with the default idle time and now = 1600 gives 1200 seconds.
      const std::int64_t retry_after = open->last_activity + limits_.download_idle_secs - now;
      return api_error(423, "another download of this drop is in progress", retry_after);
    }
  }
  drop->download_session = *session_id;
  download_sessions_.emplace(*session_id, DownloadSession{drop->record.drop_key, now});
  const DropRecord& record = drop->record;
  return json_reply(200, {
                             {"session_id", *session_id},
                             {"encrypted_metadata_b64", record.encrypted_metadata_b64},
                             {"chunk_count", record.chunk_count},
                             {"multi_use", record.multi_use},
                             {"expires_at_unix", record.expires_at_unix},
                         });
}

Reply DropService::download_chunk(const ChunkTarget& target) {
  auto chunk = open_chunk(target, &DropService::download_session_drop, DOWNLOAD_SESSION_NOT_FOUND);
  if (!chunk) {
    return std::move(chunk.error());
  }
  const std::uint32_t index = chunk->index;
  const DropRecord& record = chunk->drop->record;
  if (index >= record.chunk_count) {
    return api_error(404, "no chunk " + std::to_string(index) + " in this drop");
  }
  // `record` refers into the map, so the key is copied before the mutex is released.
  const std::string drop_key = record.drop_key;
  chunk->lock.unlock();

  // The open session keeps purge away; the drop can only go by this session's own complete.
  auto envelope = storage_->get_chunk(drop_key, index);
  if (!envelope) {
    warn_("chunk " + std::to_string(index) + ": " + envelope.error());
    return api_error(500, "reading the chunk failed");
  }
  return bytes_reply(std::move(*envelope));
}

Reply DropService::download_complete(std::string_view body) {
  auto req = read_body<SessionReq>(body, limits_.max_json_body, read_session_req);
  if (!req) {
    return std::move(req.error());
  }
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(mutex_);
    const DownloadSession* session = active_download(req->session_id, clock_());
    if (session == nullptr) {
      return api_error(404, DOWNLOAD_SESSION_NOT_FOUND);
    }
    // Found before end_download, which erases the session holding the key. The iterator stays
    // valid, since ending the session changes only a field of the drop.
    const auto drop = drops_.find(session->drop_key);
    // Ended before the download is counted, so a repeated complete with the same id gets 404 and
    // cannot count twice.
    end_download(req->session_id);
    DropRecord& record = drop->second.record;
    // The completion that reaches the cap removes the drop instead of being counted. With a cap of
    // 200, a count of 198 is saved as 199, and the next completion finds 200 < 200 false. A
    // single-use drop goes on its first completion.
    if (record.multi_use && record.download_count + 1 < limits_.multi_use_cap) {
      DropRecord counted = record;
      ++counted.download_count;
      if (auto saved = storage_->save_record(counted); !saved) {
        warn_("complete: " + saved.error());
        return api_error(500, "storing the download count failed");
      }
      record = std::move(counted);
    } else {
      doomed.push_back(retire_drop(drop));
    }
  }
  remove_files(doomed);
  return empty_ok();
}

// ---- upkeep ----

std::string DropService::retire_drop(std::map<std::string, DropState>::iterator it) {
  std::string key = it->first;
  // Sessions go with their drop, because the session lookups use at() and expect each session to
  // name a drop still in the map.
  if (!it->second.upload_session.empty()) {
    upload_sessions_.erase(it->second.upload_session);
  }
  if (!it->second.download_session.empty()) {
    download_sessions_.erase(it->second.download_session);
  }
  drops_.erase(it);
  storage_->remove_record(key);
  return key;
}

void DropService::remove_files(const std::vector<std::string>& drop_keys) {
  for (const auto& key : drop_keys) {
    storage_->remove_files(key);
  }
}

std::size_t DropService::purge() {
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_();
    std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expires_at <= now; });
    // Ids are gathered first because end_download erases from the map this loop walks. This runs
    // before the drops are swept, so a drop held only by an idle session can go in the same pass.
    std::vector<std::string> stale;
    for (const auto& [id, session] : download_sessions_) {
      if (session.last_activity + limits_.download_idle_secs <= now) {
        stale.push_back(id);
      }
    }
    for (const auto& id : stale) {
      end_download(id);
    }
    for (auto it = drops_.begin(); it != drops_.end();) {
      const DropState& drop = it->second;
      const bool expired = drop.record.expires_at_unix <= now;
      const bool abandoned = !drop.record.finalized &&
                             drop.last_upload_activity + limits_.upload_idle_secs <= now;
      // A drop being written or downloaded stays until that ends.
      const bool busy = drop.writes_in_flight > 0 || !drop.download_session.empty();
      if ((expired || abandoned) && !busy) {
        // The post-increment moves `it` on before retire_drop erases the old element, which would
        // otherwise leave the loop with an invalid iterator.
        doomed.push_back(retire_drop(it++));
      } else {
        ++it;
      }
    }
  }
  remove_files(doomed);
  return doomed.size();
}

// ---- test controls ----

Json DropService::describe_drops() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& [key, drop] : drops_) {
    // Starts from the stored form, so a member added to record_json also shows up here unless it
    // is erased below.
    Json entry = record_json(drop.record);
    // What the admin view shows of the record: no storage format, no plain check value.
    entry.erase("format");
    entry.erase("plaintext_check_b64");
    entry["download_in_progress"] = !drop.download_session.empty();
    list.push_back(std::move(entry));
  }
  return list;
}

Reply DropService::stored_chunk(std::string_view drop_key, std::string_view index_text) const {
  const auto index = parse_chunk_index(index_text);
  if (!index) {
    return api_error(400, "invalid chunk index");
  }
  if (!is_valid_id(drop_key)) {
    return api_error(404, "no such chunk");
  }
  const std::string key(drop_key);
  {
    std::lock_guard lock(mutex_);
    const auto it = drops_.find(key);
    if (it == drops_.end() || *index >= it->second.record.chunk_count) {
      return api_error(404, "no such chunk");
    }
    // The set is consulted only before finalize, which empties it; after that, every index below
    // chunk_count is taken as stored.
    if (!it->second.record.finalized && !it->second.stored_chunks.contains(*index)) {
      return api_error(404, "chunk not uploaded yet");
    }
  }
  auto chunk = storage_->get_chunk(key, *index);
  if (!chunk) {
    // The read runs without the mutex, so the drop may be removed after the check above; a failed
    // read is therefore answered as not found.
    return api_error(404, chunk.error());
  }
  return bytes_reply(std::move(*chunk));
}

}  // namespace hushpost::devserver
