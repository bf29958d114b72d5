// The probe's thread, and how it reaches a command thread that is blocked in a read.
#include "service/connect_probe.hpp"

#include <pthread.h>

#include <chrono>

#include "common/interrupt.hpp"

namespace hushpost {
namespace {

// How often a failed probe repeats its wake-up: a read entered just after a wake-up is
// not woken by it.
constexpr auto WAKE_REPEAT = std::chrono::milliseconds(20);

}  // namespace

ConnectProbe::ConnectProbe(const HttpClient& client, std::string server, Route route)
    : task_(Task::Policy::join,
            [client, server = std::move(server), route = std::move(route),
             owner = ::pthread_self()](const TaskStop& joining) -> Result<void> {
              auto connected = client.connect(server, route);
              if (connected) return {};
              stop_early();
              // Until the owner joins, it is woken from any read it is blocked in.
              while (!joining.requested()) {
                wake(owner);
                (void)joining.wait_for(WAKE_REPEAT);
              }
              return connected;
            }) {}

Result<void> ConnectProbe::join() {
  task_.request_stop();
  auto ended = task_.join();
  if (!ended) return fail(std::move(ended.error()).context("connect probe join"));
  return std::move(*ended);
}

}  // namespace hushpost
