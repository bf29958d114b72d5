// Buffers for large request bodies, used again once nothing holds them. Memory that a process
// has not touched yet costs a page fault and the zeroing of each page on first touch, and on
// a virtual machine that hands freed memory back to its host that took longer than receiving
// the chunk over loopback; a buffer used before costs nothing of that. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "shared_bytes.hpp"

namespace hushpost::devserver {

class BodyPool : public std::enable_shared_from_this<BodyPool> {
 public:
  // Buffers smaller than this are left to the allocator, which reuses them well.
  static constexpr std::size_t MIN_POOLED = 1024 * 1024;

  // Keeps at most max_idle_bytes of idle buffers; past that the oldest go back to the system.
  [[nodiscard]] static std::shared_ptr<BodyPool> create(std::size_t max_idle_bytes);

  // A string of `size` bytes for a body to be written over: the smallest idle buffer that is
  // large enough, its old bytes left in place (resizing down costs nothing, where clearing it
  // and growing it again would write it all once more), else a new one (which, when large,
  // asks the kernel for huge pages).
  [[nodiscard]] std::string take(std::size_t size);

  // Shares the body; when its last holder lets go, its buffer becomes idle here.
  [[nodiscard]] SharedBytes share(std::string body);

  [[nodiscard]] std::size_t idle_bytes() const;

 private:
  explicit BodyPool(std::size_t max_idle_bytes) : max_idle_bytes_(max_idle_bytes) {}
  void give_back(std::string body);

  const std::size_t max_idle_bytes_;
  mutable std::mutex mutex_;
  std::deque<std::string> idle_;  // oldest first
  std::size_t idle_bytes_ = 0;
};

}  // namespace hushpost::devserver
