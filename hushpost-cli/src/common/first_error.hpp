// The first error that any of several threads reports; later ones are dropped.
// Thread safety: set from any thread; take once they have all ended (doc/architecture.md).
#pragma once

#include <mutex>
#include <optional>

#include "common/error.hpp"

namespace hushpost {

class FirstError {
 public:
  void set(Error error) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  [[nodiscard]] std::optional<Error> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
};

}  // namespace hushpost
