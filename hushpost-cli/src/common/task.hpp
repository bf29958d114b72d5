// A thread whose result is collected by joining it. A body that throws is a task that
// did not run to its end, which joining reports apart from an error the body returned.
// Thread safety: start and join from the owning thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.hpp"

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
        }) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }

  // The body's result, or, when the body did not run to its end, an error of its own.
  [[nodiscard]] tl::expected<Result<void>, Error> join() {
    thread_.join();
    if (failure_) return tl::unexpected<Error>(Error::msg(*failure_));
    return std::move(*outcome_);
  }

 private:
  std::optional<Result<void>> outcome_;
  std::optional<std::string> failure_;
  std::thread thread_;  // last: starts after the slots above exist
};

}  // namespace hushpost
