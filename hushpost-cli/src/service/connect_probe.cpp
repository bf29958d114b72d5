// The probe's thread, and how it reaches a command thread that is blocked in a read.
#include "service/connect_probe.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/interrupt.hpp"

namespace hushpost {
namespace {

// How often a failed probe repeats its wake-up: a read entered just after a wake-up is
// not woken by it.
constexpr auto WAKE_REPEAT = std::chrono::milliseconds(20);

}  // namespace

struct ConnectProbe::State {
  std::mutex mutex;
  std::condition_variable joining;
  bool joined = false;
  std::optional<Error> failure;
};

ConnectProbe::ConnectProbe(const HttpClient& client, std::string server, Route route)
    : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, client, server = std::move(server),
                         route = std::move(route), owner = ::pthread_self()] {
    auto connected = client.connect(server, route);
    std::unique_lock lock(state->mutex);
    if (connected) return;
    state->failure = std::move(connected.error());
    stop_early();
    while (!state->joined) {
      wake(owner);
      state->joining.wait_for(lock, WAKE_REPEAT);
    }
  });
}

ConnectProbe::~ConnectProbe() {
  if (thread_.joinable()) (void)join();
}

Result<void> ConnectProbe::join() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->joined = true;
  }
  state_->joining.notify_all();
  if (thread_.joinable()) thread_.join();
  if (state_->failure) return fail(*state_->failure);
  return {};
}

}  // namespace hushpost
