// Work on a thread of its own, whose result the owner collects by joining it: the one way
// this program runs a thread (doc/architecture.md maps them all).
//
// The owner says at construction what becomes of a thread it stops waiting for:
// - Policy::join: the owner always waits for the body to end. Every such body reads,
//   writes or waits in a way that gives up once the program is interrupted, and while the
//   owner waits after an interruption, the thread is woken out of any blocking system call
//   (wake, in interrupt.hpp) until its body ends. No such thread outlives its Task.
// - Policy::detach: for a body that cannot be stopped (the key derivation). Once the
//   program is interrupted, waiting gives up and the thread is left to end with the
//   process; its body must own (or share) everything it uses.
// The owner may request a stop, which the body sees through its TaskStop; destroying a
// Task requests it too, then waits as the policy says. A body that throws is a task that
// did not run to its end, which joining reports apart from an error the body returned.
// Thread safety: construct, stop, join and destroy from the owning thread; the TaskStop
// belongs to the body's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/error.hpp"

namespace hushpost {

namespace detail {
// What the owner and the thread share; it lives as long as either needs it.
struct TaskState {
  std::mutex mutex;
  std::condition_variable changed;  // a stop request, or the body's end
  bool stop = false;
  bool ended = false;
  std::optional<Result<void>> outcome;  // the body's own result
  std::optional<std::string> failure;   // why the body did not run to its end
};
}  // namespace detail

// The owner's stop request, as the body sees it.
class TaskStop {
 public:
  explicit TaskStop(detail::TaskState& state) : state_(state) {}
  [[nodiscard]] bool requested() const;
  // Waits `period`, or less when a stop is requested meanwhile; true once it is.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds period) const;

 private:
  detail::TaskState& state_;
};

class Task {
 public:
  enum class Policy { join, detach };
  // The body's result; the error is the task's own when the body did not run to its end
  // ("task failed: …"), or interruption() when a detached body was given up.
  using Outcome = tl::expected<Result<void>, Error>;

  // Starts `body`: a callable that returns Result<void>, and may take a const TaskStop&.
  template <class Body>
  Task(Policy policy, Body body) : policy_(policy), state_(std::make_shared<detail::TaskState>()) {
    thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
      run(*state, [&](const TaskStop& stop) -> Result<void> {
        if constexpr (std::is_invocable_v<Body&, const TaskStop&>) {
          return body(stop);
        } else {
          return body();
        }
      });
    });
  }
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Requests a stop, then waits for the body, or leaves it as the policy says.
  ~Task();

  void request_stop();
  // True once the body has ended.
  [[nodiscard]] bool done() const;
  // Waits for the body and gives its outcome. Call it once.
  [[nodiscard]] Outcome join();

 private:
  // Runs the body on the task's thread and records how it ended.
  static void run(detail::TaskState& state,
                  const std::function<Result<void>(const TaskStop&)>& body);
  // Waits until the body has ended: true; false when a detached body is given up.
  bool wait_for_end();

  Policy policy_;
  std::shared_ptr<detail::TaskState> state_;
  std::thread thread_;
};

}  // namespace hushpost
