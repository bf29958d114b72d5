// Binds the service to cpp-httplib: the /v2 routes, JSON errors for everything else, and the
// /_test/ admin routes of the test controls: the one route table. How a fault rule changes an
// answer is in fault_actions.*, how a chunk body is read in chunk_body_reader.*. Thread
// safety: the handlers run on the server's thread pool; everything they share is thread-safe.
#pragma once

#include <httplib.h>

#include "chunk_body_reader.hpp"
#include "drop_service.hpp"
#include "fault_rules.hpp"
#include "request_log.hpp"

namespace hushpost::devserver {

struct TestControls {
  RequestLog log;
  FaultRules faults;
};

// The /v2 routes, a JSON 404 for every other route, and ApiError bodies for the errors that
// cpp-httplib answers itself. With controls, every request to these routes is logged and may
// meet a fault rule; without, nothing is recorded. Register admin routes first: the catch-all
// registered here would shadow them.
void add_contract_routes(httplib::Server& server, DropService& service, TestControls* controls,
                         const ChunkBodies& bodies);

// GET/DELETE /_test/requests, GET/POST/DELETE /_test/faults, GET /_test/drops,
// GET /_test/drops/<drop_key>/chunks/<n>.
void add_test_routes(httplib::Server& server, DropService& service, TestControls& controls);

}  // namespace hushpost::devserver
