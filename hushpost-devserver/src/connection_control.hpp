// Lower-level control over the connection a request arrived on, which cpp-httplib does not
// hand to handlers. Used only by the fault rules of the test controls. Thread-safe.
#pragma once

#include <httplib.h>

namespace hushpost::devserver {

// Shuts the request's connection down in both directions, so the client receives no reply
// (a clean end of stream, as when a server closes without answering). False if the
// connection could not be found.
[[nodiscard]] bool shut_down_connection(const httplib::Request& req);

}  // namespace hushpost::devserver
