// A task's thread: running the body, the stop request, and the interruptible wait for it.
#include "common/task.hpp"

#include <exception>

#include "common/interrupt.hpp"

namespace hushpost {

bool TaskStop::requested() const {
  const std::lock_guard lock(state_.mutex);
  return state_.stop;
}

bool TaskStop::wait_for(std::chrono::milliseconds period) const {
  std::unique_lock lock(state_.mutex);
  return state_.changed.wait_for(lock, period, [&] { return state_.stop; });
}

void Task::run(detail::TaskState& state, const std::function<Result<void>(const TaskStop&)>& body) {
  std::optional<Result<void>> outcome;
  std::optional<std::string> failure;
  try {
    outcome = body(TaskStop(state));
  } catch (const std::exception& e) {
    failure = std::string("task failed: ") + e.what();
  } catch (...) {
    failure = "task failed";
  }
  {
    const std::lock_guard lock(state.mutex);
    state.outcome = std::move(outcome);
    state.failure = std::move(failure);
    state.ended = true;
  }
  state.changed.notify_all();
}

Task::~Task() {
  if (!thread_.joinable()) return;
  request_stop();
  if (wait_for_end()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Task::request_stop() {
  if (!state_) return;
  {
    const std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->changed.notify_all();
}

bool Task::done() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ended;
}

Task::Outcome Task::join() {
  if (!wait_for_end()) return tl::unexpected<Error>(interruption());
  thread_.join();
  if (state_->failure) return tl::unexpected<Error>(Error::msg(*state_->failure));
  return std::move(*state_->outcome);
}

// Once the program is interrupted, a thread that must be waited for is woken until its
// body ends: a system call it is blocked in returns, and its loop sees the flag.
bool Task::wait_for_end() {
  std::unique_lock lock(state_->mutex);
  while (!state_->ended) {
    if (interrupted()) {
      if (policy_ == Policy::detach) return false;
      wake(thread_.native_handle());
    }
    (void)state_->changed.wait_for(lock, INTERRUPT_POLL);
  }
  return true;
}

}  // namespace hushpost
