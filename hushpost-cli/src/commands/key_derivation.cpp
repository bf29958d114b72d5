// The derivation's thread and the interruptible wait for it.
#include "commands/key_derivation.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "common/interrupt.hpp"
#include "memory/buffer_pool.hpp"

namespace hushpost {

// Shared with the thread, so an abandoned derivation still has its inputs and its slot.
struct KeyDerivation::State {
  SecretText password;
  std::string salt_b64;
  std::string params;
  mutable std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<crypto::PasswordKey>> key;
};

KeyDerivation::KeyDerivation(SecretText password, std::string salt_b64, std::string params)
    : state_(std::make_shared<State>()) {
  state_->password = std::move(password);
  state_->salt_b64 = std::move(salt_b64);
  state_->params = std::move(params);
  thread_ = std::thread([state = state_] {
    Result<crypto::PasswordKey> key = fail("not derived");
    try {
      // The area goes back to the pool before the key is published, so the buffers that
      // follow the derivation find it there, warm.
      const auto parsed = crypto::parse_argon2_params(state->params);
      const LentArea area(buffer_pool(), parsed ? crypto::PasswordKey::work_area_size(*parsed) : 0);
      auto derived = crypto::PasswordKey::derive_from_b64(
          crypto::as_bytes(state->password.view()), state->salt_b64, state->params, area.bytes());
      if (derived) {
        key = std::move(*derived);
      } else {
        key = fail("argon2 derive: " + derived.error());
      }
    } catch (const std::exception& e) {
      key = fail(Error::msg(std::string("task failed: ") + e.what()).context("argon2 derive"));
    }
    state->password = SecretText();
    {
      std::lock_guard lock(state->mutex);
      state->key = std::move(key);
    }
    state->finished.notify_all();
  });
}

KeyDerivation::~KeyDerivation() {
  if (!thread_.joinable()) return;
  if (interrupted()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool KeyDerivation::done() const {
  std::lock_guard lock(state_->mutex);
  return state_->key.has_value();
}

Result<crypto::PasswordKey> KeyDerivation::join() {
  {
    std::unique_lock lock(state_->mutex);
    const auto finished = [&] { return state_->key.has_value(); };
    while (!state_->finished.wait_for(lock, INTERRUPT_POLL, finished)) {
      if (interrupted()) return fail(interruption());
    }
  }
  thread_.join();
  return std::move(*state_->key);
}

}  // namespace hushpost
