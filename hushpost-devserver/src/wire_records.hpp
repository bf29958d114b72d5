// The request records of the /v2 routes, read strictly from JSON bodies (types only; the
// service checks the values). Thread-safe, stateless.
//
// These are written apart from the client's records (hushpost-cli/src/wire/) on purpose and
// must stay so: a second reading of the contract, on other JSON code, is what catches the
// client's mistakes in the end-to-end tests, where a shared definition would agree with itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "request_json.hpp"

namespace hushpost::devserver {

struct UploadInitReq {
  std::string encrypted_metadata_b64;
  std::string encrypted_check_b64;
  std::string plaintext_check_b64;
  std::string salt_b64;
  std::string argon2_params_str;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  std::int64_t expires_at_unix = 0;
  bool multi_use = false;

  friend bool operator==(const UploadInitReq&, const UploadInitReq&) = default;
};

// UploadFinalizeReq and DownloadCompleteReq: one session id each.
struct SessionReq {
  std::string session_id;
};

struct DownloadChallengeReq {
  std::string drop_key;
};

struct DownloadStartReq {
  std::string drop_key;
  std::string challenge_token;
  std::string proof_b64;
};

// A chunk index as routes write it: decimal digits without sign or leading zeros, within
// unsigned 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parse_chunk_index(std::string_view text) noexcept;

[[nodiscard]] Parsed<UploadInitReq> read_upload_init_req(std::string_view body);
// The members of an UploadInitReq, read from an object (the stored drop record holds them
// too) and written into one.
void read_upload_init_members(MemberReader& reader, UploadInitReq& req);
void write_upload_init_members(const UploadInitReq& req, Json& object);
[[nodiscard]] Parsed<SessionReq> read_session_req(std::string_view body);
[[nodiscard]] Parsed<DownloadChallengeReq> read_download_challenge_req(std::string_view body);
[[nodiscard]] Parsed<DownloadStartReq> read_download_start_req(std::string_view body);

}  // namespace hushpost::devserver
