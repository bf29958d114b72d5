// A connection to the service tried while the upload reads its file, so that a service
// that cannot be reached (refused, unknown host, bad certificate) ends the upload at once
// rather than after the whole first pass. Nothing is sent; the first request opens its own
// connection as before.
// Thread safety: construct and join on the command's thread; the probe runs on its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error.hpp"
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
  ~ConnectProbe();

  // Waits for the probe: the error that sending the route would have met, under the
  // route's send context; success once the connection was made.
  [[nodiscard]] Result<void> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hushpost
