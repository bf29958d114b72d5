// A thread whose result is collected by joining it. A body that throws is a task that
// did not run to its end, which joining reports apart from an error the body returned.
// Joining an interrupted program's task wakes the thread from a blocking system call.
// Thread safety: start and join from the owning thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/interrupt.hpp"

namespace hushpost {

class Task {
 public:
  explicit Task(std::function<Result<void>()> body)
      : thread_([this, body = std::move(body)] {
          try {
            outcome_ = body();
          } catch (const std::exception& e) {
            failure_ = std::string("task failed: ") + e.what();
          } catch (...) {
            failure_ = "task failed";
          }
          {
            std::lock_guard lock(mutex_);
            ended_ = true;
          }
          ended_signal_.notify_all();
        }) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (!thread_.joinable()) return;
    wait_for_end();
    thread_.join();
  }

  // The body's result, or, when the body did not run to its end, an error of its own.
  [[nodiscard]] tl::expected<Result<void>, Error> join() {
    wait_for_end();
    thread_.join();
    if (failure_) return tl::unexpected<Error>(Error::msg(*failure_));
    return std::move(*outcome_);
  }

 private:
  // Once the program is interrupted (or stopped early), the thread is woken until its
  // body ends: a system call it is blocked in returns, and its loop sees the flag.
  void wait_for_end() {
    std::unique_lock lock(mutex_);
    while (!ended_signal_.wait_for(lock, INTERRUPT_POLL, [&] { return ended_; })) {
      if (interrupted()) wake(thread_.native_handle());
    }
  }

  std::optional<Result<void>> outcome_;
  std::optional<std::string> failure_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool ended_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace hushpost
