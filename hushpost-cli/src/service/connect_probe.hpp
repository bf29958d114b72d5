// A connection to the service tried while the upload reads its file, so that a service
// that cannot be reached (refused, unknown host, bad certificate) ends the upload at once
// rather than after the whole first pass. Nothing is sent; the first request opens its own
// connection as before.
// Thread safety: construct and join on the command's thread; the probe runs on its own
// (doc/architecture.md).
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/task.hpp"
#include "service/http.hpp"
#include "service/routes.hpp"

namespace hushpost {

class ConnectProbe {
 public:
  // Starts connecting where `route` would be sent. When that fails, the probe stops the
  // long steps (stop_early) and wakes the constructing thread out of a blocking read until
  // it joins.
  ConnectProbe(const HttpClient& client, std::string server, Route route);
  ConnectProbe(const ConnectProbe&) = delete;
  ConnectProbe& operator=(const ConnectProbe&) = delete;

  // Waits for the probe: the error that sending the route would have met, under the
  // route's send context; success once the connection was made.
  [[nodiscard]] Result<void> join();

 private:
  // Destroying it stops the wake-ups and waits for the probe, as join does.
  Task task_;
};

}  // namespace hushpost
