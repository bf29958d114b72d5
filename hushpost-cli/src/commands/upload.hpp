// The `upload` command: file -> compressed payload -> sealed drop on the service -> drop key.
// Thread safety: one call per run, from the main thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/upload_source.hpp"
#include "common/command_records.hpp"
#include "common/error.hpp"
#include "service/http.hpp"

namespace hushpost {

inline constexpr std::size_t SALT_LEN = 32;
inline constexpr std::size_t AUTH_CHECK_LEN = 32;
inline constexpr std::string_view METADATA_CONTENT_TYPE = "application/octet-stream";

// Prints the drop key and a line feed on standard output on success (the JSON result with
// `json`), and on a terminal what the receiver needs on standard error.
// The password is obtained once the expiry has passed its checks and the paths have been
// listed, before anything else. A failure after the init request keeps the upload's state
// (commands/upload_keeper.hpp), which the same command continues.
[[nodiscard]] Result<void> cmd_upload(UploadCommand command, const HttpClient& client,
                                      const ServiceOptions& service);

}  // namespace hushpost
