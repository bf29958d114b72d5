// A reply of the service, independent of the HTTP library: status, content type and body.
// Every failure carries an ApiError body. Thread safety: plain value; the body is shared
// read-only, so a 64 MiB chunk is never copied on its way out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "request_json.hpp"
#include "shared_bytes.hpp"

namespace hushpost::devserver {

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  SharedBytes body;

  [[nodiscard]] std::size_t body_size() const noexcept { return body ? body->size() : 0; }
};

[[nodiscard]] Reply json_reply(int status, const Json& value);

// {"error": message} and, when given, "retry_after_secs".
[[nodiscard]] Reply api_error(int status, const std::string& message,
                              std::optional<std::int64_t> retry_after_secs = std::nullopt);

[[nodiscard]] Reply bytes_reply(SharedBytes bytes);

}  // namespace hushpost::devserver
