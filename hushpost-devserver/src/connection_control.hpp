// Lower-level control over sockets that cpp-httplib does not hand out: the connection a request
// arrived on (for the fault rules of the test controls) and the listening socket. Thread-safe.
#pragma once

#include <httplib.h>

#include <cstdint>

namespace hushpost::devserver {

// Shuts the request's connection down in both directions, so the client receives no reply
// (a clean end of stream, as when a server closes without answering). False if the
// connection could not be found.
[[nodiscard]] bool shut_down_connection(const httplib::Request& req);

// Lets the listening socket on this port queue up to `backlog` connections that are not yet
// accepted (cpp-httplib asks for 5, so a burst of connections waits for SYN retries). False if
// the socket could not be found or changed.
[[nodiscard]] bool widen_listen_backlog(std::uint16_t port, int backlog);

}  // namespace hushpost::devserver
