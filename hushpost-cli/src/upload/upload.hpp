// The `upload` command: file -> compressed payload -> sealed drop on the service -> drop key.
// Thread safety: one call per run, from the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "front/command_records.hpp"
#include "hushpost/kdf.hpp"
#include "service/http.hpp"
#include "upload/upload_source.hpp"

namespace hushpost {

inline constexpr std::size_t SALT_LEN = 32;
// The Argon2 parameter string the upload derives its key with and sends, made from the one
// cost value, crypto::UPLOAD_ARGON2.
inline const std::string UPLOAD_ARGON2_PARAMS = crypto::format_argon2_params(crypto::UPLOAD_ARGON2);
inline constexpr std::size_t AUTH_CHECK_LEN = 32;
inline constexpr std::string_view METADATA_CONTENT_TYPE = "application/octet-stream";

// Prints the drop key and a line feed on standard output on success (the JSON result with
// `json`), and on a terminal what the receiver needs on standard error.
// The password is obtained once the expiry has passed its checks and the paths have been
// listed, before anything else. A failure after the init request keeps the upload's state
// (upload/upload_keeper.hpp), which the same command continues.
[[nodiscard]] Result<void> cmd_upload(UploadCommand command, const HttpClient& client,
                                      const ServiceOptions& service);

}  // namespace hushpost
