// Reading the request records member by member; the first bad member is reported.
#include "wire_records.hpp"

#include <charconv>

namespace hushpost::devserver {

// Converts the text of requests into typed values: a chunk index from a route, and records from
// JSON bodies. Each body reader passes its member list to read_record, which parses the object,
// lets a MemberReader fill a fresh record and returns either that record or the first error. Only
// presence and type are checked, so an empty string passes.
std::optional<std::uint32_t> parse_chunk_index(std::string_view text) noexcept {
  // The empty test has to come first, as front() needs a character. "0" passes, "07" and "-1" do
  // not.
  if (text.empty() || (text.size() > 1 && text.front() == '0') || text.front() < '0' ||
      text.front() > '9') {
    return std::nullopt;
  }
  std::uint32_t index = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, index);
  // Rejects 4294967296, which overflows 32 bits, and 12a, where parsing stops before the end.
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return index;
}

// The order decides which error is reported: if salt_b64 and chunk_size are both bad, the caller
// hears of salt_b64.
void read_upload_init_members(MemberReader& r, UploadInitReq& req) {
  r.text("encrypted_metadata_b64", req.encrypted_metadata_b64);
  r.text("encrypted_check_b64", req.encrypted_check_b64);
  r.text("plaintext_check_b64", req.plaintext_check_b64);
  r.text("salt_b64", req.salt_b64);
  r.text("argon2_params_str", req.argon2_params_str);
  r.int64("chunk_size", req.chunk_size);
  r.int64("chunk_count", req.chunk_count);
  r.int64("expires_at_unix", req.expires_at_unix);
  r.boolean("multi_use", req.multi_use);
}

// Names and types must match read_upload_init_members; a member missing here would make reading
// the object back fail. Other members already in object are left alone.
void write_upload_init_members(const UploadInitReq& req, Json& object) {
  object["encrypted_metadata_b64"] = req.encrypted_metadata_b64;
  object["encrypted_check_b64"] = req.encrypted_check_b64;
  object["plaintext_check_b64"] = req.plaintext_check_b64;
  object["salt_b64"] = req.salt_b64;
  object["argon2_params_str"] = req.argon2_params_str;
  object["chunk_size"] = req.chunk_size;
  object["chunk_count"] = req.chunk_count;
  object["expires_at_unix"] = req.expires_at_unix;
  object["multi_use"] = req.multi_use;
}

namespace {
// A record from a JSON object body, its members read by `read_members`.
template <class Record, class ReadMembers>
Parsed<Record> read_record(std::string_view body, ReadMembers read_members) {
  // and_then skips the lambda when parsing failed and passes that error on. The lambda runs before
  // this function returns, so capturing read_members by reference is enough.
  return parse_json_object(body).and_then([&read_members](const Json& object) {
    Record record;
    MemberReader r(object);
    read_members(r, record);
    // After an error, finish drops the partly filled record and returns the error alone.
    return r.finish(std::move(record));
  });
}
}  // namespace

Parsed<UploadInitReq> read_upload_init_req(std::string_view body) {
  return read_record<UploadInitReq>(body, read_upload_init_members);
}

Parsed<SessionReq> read_session_req(std::string_view body) {
  return read_record<SessionReq>(
      body, [](MemberReader& r, SessionReq& req) { r.text("session_id", req.session_id); });
}

Parsed<DownloadChallengeReq> read_download_challenge_req(std::string_view body) {
  return read_record<DownloadChallengeReq>(
      body, [](MemberReader& r, DownloadChallengeReq& req) { r.text("drop_key", req.drop_key); });
}

Parsed<DownloadStartReq> read_download_start_req(std::string_view body) {
  // With drop_key set to 5 and proof_b64 absent, the result is "`drop_key` must be a string".
  return read_record<DownloadStartReq>(body, [](MemberReader& r, DownloadStartReq& req) {
    r.text("drop_key", req.drop_key);
    r.text("challenge_token", req.challenge_token);
    r.text("proof_b64", req.proof_b64);
  });
}

}  // namespace hushpost::devserver
