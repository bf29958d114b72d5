// Ctrl-C and the other signals that end the program (SIGINT, SIGTERM, SIGHUP), turned
// into a flag that the long steps look at: a request is not sent or is aborted, a file
// pass stops between pieces, every wait (channels included) gives up within
// INTERRUPT_POLL, a thread blocked in a system call (a write to a full pipe, a read of
// a FIFO) is woken by a signal that does nothing else; the command then fails through
// its usual paths (displays end on a clean line, a partial output file is treated as on
// any failure) and the entry exits with 128 + the signal's number.
// Thread safety: all of it, from any thread; catch_interrupts once, before threads start.
// Where each thread notices the flag: doc/architecture.md.
#pragma once

#include <pthread.h>

#include <chrono>

#include "common/error.hpp"

namespace hushpost {

// How often a wait looks at the flag: no signal wakes a condition variable.
inline constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);

// Installs the handlers.
void catch_interrupts();

// True once one of the signals has arrived, or stop_early was called.
[[nodiscard]] bool interrupted() noexcept;

// Stops the long steps as a signal would, for a failure found on another thread that ends
// the command at once; the command reports that failure and exits with its own status.
void stop_early() noexcept;

// Makes a blocking call on `thread` return EINTR, so that it looks at the flag. A call
// entered just after this is not woken: the caller repeats it until the thread answers.
void wake(pthread_t thread) noexcept;

// 128 + the number of the signal that arrived; 0 when none did (stop_early included).
[[nodiscard]] int interrupt_exit_status() noexcept;

// The failure a step returns when it stops for the signal (never shown: the entry
// exits quietly once interrupted).
[[nodiscard]] Error interruption();
// True for that failure, as a step returns it.
[[nodiscard]] bool is_interruption(const Error& error);

}  // namespace hushpost
