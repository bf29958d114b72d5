// The signal flag: set by the handler, read by everything that may run for long.
#include "common/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace hushpost {
namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// Ignored by default, so one sent from outside changes nothing but an EINTR.
constexpr int WAKE_SIGNAL = SIGURG;

std::atomic<int> caught{0};
std::atomic<bool> stopped{false};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_ending_signal(int signal_number) {
  int none = 0;
  caught.compare_exchange_strong(none, signal_number);
}

extern "C" void on_wake_signal(int) {}

}  // namespace

void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read or wait returns EINTR, so its loop looks at the flag.
  action.sa_flags = 0;
  for (int s : ENDING_SIGNALS) ::sigaction(s, &action, nullptr);
  action.sa_handler = on_wake_signal;
  ::sigaction(WAKE_SIGNAL, &action, nullptr);
}

bool interrupted() noexcept {
  return caught.load(std::memory_order_relaxed) != 0 || stopped.load(std::memory_order_relaxed);
}

void stop_early() noexcept { stopped.store(true, std::memory_order_relaxed); }

void wake(pthread_t thread) noexcept { (void)::pthread_kill(thread, WAKE_SIGNAL); }

int interrupt_exit_status() noexcept {
  const int signal_number = caught.load(std::memory_order_relaxed);
  return signal_number == 0 ? 0 : 128 + signal_number;
}

Error interruption() { return Error::msg("interrupted"); }

bool is_interruption(const Error& error) {
  return error.chain().size() == 1 && error.message() == interruption().message();
}

}  // namespace hushpost
