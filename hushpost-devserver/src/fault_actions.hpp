// Carrying out a fault rule on a request of a /v2 route: after the rule's wait, an answer of
// its own instead of the route's, or the route's answer, changed or cut short. Thread-safe,
// stateless; runs on the handler's thread.
#pragma once

#include <httplib.h>

#include <optional>

#include "fault_rules.hpp"
#include "http_reply.hpp"

namespace hushpost::devserver {

// Waits the fault's delay, then answers the request as its action says, calling the route
// where the action keeps its answer. A client that hangs up during the wait gets nothing, and
// the route is not called. Returns the status sent, or none when the connection was closed
// without a reply.
std::optional<int> answer_with_fault(const Fault& fault, const ServiceCall& call,
                                     const httplib::Request& req, httplib::Response& res);

}  // namespace hushpost::devserver
