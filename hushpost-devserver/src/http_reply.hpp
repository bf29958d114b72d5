// Writing a service reply into cpp-httplib's response: small bodies copied, large ones
// streamed from the shared buffer, or cut short on purpose. Thread-safe, stateless.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "reply.hpp"

namespace hushpost::devserver {

// What a route does with a request: the service's answer to it.
using ServiceCall = std::function<Reply(const httplib::Request&)>;

// Writes the reply and returns its status. With cut, the head announces the full length but
// only cut bytes of the body are sent before the connection is closed.
int send_reply(httplib::Response& res, const Reply& reply,
               std::optional<std::size_t> cut = std::nullopt);

}  // namespace hushpost::devserver
