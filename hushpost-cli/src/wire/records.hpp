// The JSON records exchanged with the service and the drop's metadata plaintext:
// written compact in record order, read strictly.
// Thread safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace hushpost {

// Request bodies, written with their members in this order.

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
};

struct UploadFinalizeReq {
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

struct DownloadCompleteReq {
  std::string session_id;
};

// Reply bodies, read from objects with members in any order or from arrays in this order.

struct UploadInitResp {
  std::string drop_key;
  std::string session_id;
};

struct UploadFinalizeResp {
  std::string drop_key;
};

struct DownloadChallengeResp {
  std::string encrypted_check_b64;
  std::string salt_b64;
  std::string argon2_params_str;
  std::string challenge_token;
  std::string challenge_nonce_b64;
};

struct DownloadStartResp {
  std::string session_id;
  std::string encrypted_metadata_b64;
  std::int64_t chunk_count = 0;
  bool multi_use = false;
  std::int64_t expires_at_unix = 0;
};

// The body of a failed reply on any route.
struct ApiError {
  std::string error;
  std::optional<std::int64_t> retry_after_secs;
};

// The metadata as the download reads it; members it does not name are skipped.
struct MetadataPlaintext {
  std::optional<std::string> filename;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> compression;
};

// The metadata as the upload writes it: members sorted by name, `compression` only when
// set.
struct UploadMetadata {
  std::optional<std::string> compression;
  std::string content_type;
  std::uint64_t file_size = 0;
  std::string filename;
};

// Compact JSON, members in record order, non-ASCII written as itself, control
// characters escaped (\u00XX in lower case where no short form exists). Never fails.
[[nodiscard]] std::string to_json(const UploadInitReq& req);
[[nodiscard]] std::string to_json(const UploadFinalizeReq& req);
[[nodiscard]] std::string to_json(const DownloadChallengeReq& req);
[[nodiscard]] std::string to_json(const DownloadStartReq& req);
[[nodiscard]] std::string to_json(const DownloadCompleteReq& req);
[[nodiscard]] std::string to_json(const UploadMetadata& metadata);

// Reads exactly one JSON value as the record T, or gives the reader's message ending in
// " at line L column C". Defined for every reply record, ApiError and MetadataPlaintext.
template <class T>
[[nodiscard]] tl::expected<T, std::string> read_json(std::string_view text);

extern template tl::expected<UploadInitResp, std::string> read_json<UploadInitResp>(
    std::string_view);
extern template tl::expected<UploadFinalizeResp, std::string> read_json<UploadFinalizeResp>(
    std::string_view);
extern template tl::expected<DownloadChallengeResp, std::string> read_json<DownloadChallengeResp>(
    std::string_view);
extern template tl::expected<DownloadStartResp, std::string> read_json<DownloadStartResp>(
    std::string_view);
extern template tl::expected<ApiError, std::string> read_json<ApiError>(std::string_view);
extern template tl::expected<MetadataPlaintext, std::string> read_json<MetadataPlaintext>(
    std::string_view);

}  // namespace hushpost
