// A bounded first-in first-out channel with waiting send and receive. It closes for
// receivers once every Sender is gone and the queue is drained, and for senders once
// every Receiver is gone; a ChannelCloser closes it for both at once. A wait gives up
// once the program is interrupted.
// Thread safety: Sender and Receiver may be used from any thread; each handle object
// itself belongs to one thread. Which channels carry what: doc/architecture.md.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/interrupt.hpp"

namespace hushpost {

namespace detail {
// Waits until `ready`, or the program is interrupted; false for the latter.
template <class Ready>
bool wait_unless_interrupted(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                             Ready ready) {
  while (!condition.wait_for(lock, INTERRUPT_POLL, ready)) {
    if (interrupted()) return false;
  }
  return true;
}

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;  // by a ChannelCloser
};
}  // namespace detail

// Closes the channel for both sides at once, whatever ends are still held: every wait
// ends, `send` fails and `recv` gives nothing, and what the queue holds is freed. It is no
// end itself, so holding it keeps the channel open for nobody.
template <class T>
class ChannelCloser {
 public:
  explicit ChannelCloser(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  void close() const {
    std::deque<T> dropped;  // freed once the lock is let go
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->queue);
    }
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() { release(); }

  // Waits while the channel is full. False, with the item dropped, once no receiver is left,
  // the channel is closed or the program is interrupted.
  [[nodiscard]] bool send(T item) {
    std::unique_lock lock(state_->mutex);
    const bool ready = detail::wait_unless_interrupted(state_->not_full, lock, [&] {
      return state_->receivers == 0 || state_->closed || state_->queue.size() < state_->capacity;
    });
    if (!ready || state_->receivers == 0 || state_->closed) return false;
    state_->queue.push_back(std::move(item));
    state_->not_empty.notify_one();
    return true;
  }

  [[nodiscard]] ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

  // Gives up this end early; the destructor then does nothing.
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver(const Receiver& other) : Receiver(other.state_) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() { release(); }

  // Waits while the channel is empty; nothing once every sender is gone and the queue is
  // drained, once a ChannelCloser closed it, or once the program is interrupted.
  [[nodiscard]] std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    const bool ready = detail::wait_unless_interrupted(state_->not_empty, lock, [&] {
      return !state_->queue.empty() || state_->senders == 0 || state_->closed;
    });
    if (!ready || state_->queue.empty()) return std::nullopt;
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->not_full.notify_one();
    return item;
  }

  [[nodiscard]] ChannelCloser<T> closer() const { return ChannelCloser<T>(state_); }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) state_->not_full.notify_all();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace hushpost
