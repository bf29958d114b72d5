// Lower-level control over sockets that cpp-httplib does not hand out: the connection a request
// arrived on (for the fault rules of the test controls, and to read large bodies in large
// reads) and the listening socket. Thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace hushpost::devserver {

// The server's socket of the request's connection, if found.
[[nodiscard]] std::optional<int> connection_socket(const httplib::Request& req);

// Shuts the request's connection down in both directions, so the client receives no reply
// (a clean end of stream, as when a server closes without answering). False if the
// connection could not be found.
[[nodiscard]] bool shut_down_connection(const httplib::Request& req);

// Reads exactly `size` bytes from the socket into `out`, in reads as large as what has
// arrived. False when the peer closes or fails first, or sends nothing for `idle_limit`.
[[nodiscard]] bool receive_exactly(int fd, char* out, std::size_t size,
                                   std::chrono::milliseconds idle_limit);

// Lets the listening socket on this port queue up to `backlog` connections that are not yet
// accepted (cpp-httplib asks for 5, so a burst of connections waits for SYN retries). False if
// the socket could not be found or changed.
[[nodiscard]] bool widen_listen_backlog(std::uint16_t port, int backlog);

}  // namespace hushpost::devserver
