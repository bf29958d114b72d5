// Replies into cpp-httplib responses.
#include "http_reply.hpp"

#include <algorithm>
#include <memory>
#include <string>

namespace hushpost::devserver {

namespace {
// Replies at least this long are streamed from the shared buffer instead of copied.
constexpr std::size_t STREAM_THRESHOLD = 64 * 1024;
}  // namespace

int send_reply(httplib::Response& res, const Reply& reply, std::optional<std::size_t> cut) {
  res.status = reply.status;
  auto body = reply.body ? reply.body : std::make_shared<const std::string>();
  if (!cut && body->size() < STREAM_THRESHOLD) {
    res.set_content(*body, reply.content_type);
    return reply.status;
  }
  const std::size_t declared = cut ? std::max<std::size_t>(body->size(), 1) : body->size();
  const std::size_t limit = cut ? std::min(*cut, declared - 1) : body->size();
  res.set_content_provider(
      declared, reply.content_type,
      [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= limit) {
          return false;  // cpp-httplib closes the connection when a provider gives up
        }
        return sink.write(body->data() + offset, std::min(length, limit - offset));
      });
  return reply.status;
}

}  // namespace hushpost::devserver
