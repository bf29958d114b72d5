// The commands' results for scripts (--json): one compact JSON object on standard output,
// members named as on the wire. Thread safety: stateless.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/secret_text.hpp"

namespace hushpost {

struct UploadResult {
  std::string drop_key;
  std::int64_t expires_at_unix = 0;
  bool multi_use = false;
  std::uint64_t file_size = 0;
  std::uint64_t payload_size = 0;
  bool compressed = false;
  std::int64_t chunk_count = 0;
};

struct DownloadResult {
  std::string path;
  std::uint64_t bytes = 0;
  bool multi_use = false;
  bool still_available = false;
};

// {"drop_key", "expires_at_unix", "multi_use", "file_size", "payload_size", "compressed",
// "chunk_count"}, and "password" when `generated` is given; ends with a line feed. The
// caller wipes the text once it is written.
[[nodiscard]] std::string upload_result_json(const UploadResult& result,
                                             const SecretText* generated);
// {"path", "bytes", "multi_use", "still_available"} and a line feed.
[[nodiscard]] std::string download_result_json(const DownloadResult& result);
// {"error": outermost message, "causes": [the rest, outermost first]}, with
// "upload_state": {"chunks_sent", "chunk_count"} when an upload kept its state, and a
// line feed.
[[nodiscard]] std::string failure_json(const Error& error);

// Writes `text` to standard output and flushes it; the error names `what`.
[[nodiscard]] Result<void> print_stdout(const std::string& text, const std::string& what);

}  // namespace hushpost
