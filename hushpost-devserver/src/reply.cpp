// Constructors of the service's replies.
#include "reply.hpp"

namespace hushpost::devserver {

Reply json_reply(int status, const Json& value) {
  // Texts that echo request bytes (a parser's "last read" token) may not be valid UTF-8.
  return Reply{status, "application/json",
               std::make_shared<const std::string>(
                   value.dump(-1, ' ', false, Json::error_handler_t::replace))};
}

Reply api_error(int status, const std::string& message,
                std::optional<std::int64_t> retry_after_secs) {
  Json body = {{"error", message}};
  if (retry_after_secs) {
    body["retry_after_secs"] = *retry_after_secs;
  }
  return json_reply(status, body);
}

Reply bytes_reply(SharedBytes bytes) {
  return Reply{200, "application/octet-stream", std::move(bytes)};
}

}  // namespace hushpost::devserver
