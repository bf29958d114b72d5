// Carrying out a fault rule's action on a request of a /v2 route: an answer of its own
// instead of the route's, or the route's answer delayed, changed or cut short. Thread-safe,
// stateless; runs on the handler's thread.
#pragma once

#include <httplib.h>

#include <optional>

#include "fault_rules.hpp"
#include "http_reply.hpp"

namespace hushpost::devserver {

// Answers the request as the action says, calling the route where the action keeps its
// answer. Returns the status sent, or none when the connection was closed without a reply.
std::optional<int> answer_with_fault(const FaultAction& fault, const ServiceCall& call,
                                     const httplib::Request& req, httplib::Response& res);

}  // namespace hushpost::devserver
