// A MemorySource for tests: heap memory, with a record of what is out, so a test sees
// which memory came from the source and that each block went back with its own size.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>

#include "hushpost/memory_source.hpp"

namespace hushpost::crypto::test {

class RecordingSource final : public MemorySource {
 public:
  RecordingSource() = default;
  RecordingSource(const RecordingSource&) = delete;
  RecordingSource& operator=(const RecordingSource&) = delete;
  ~RecordingSource() = default;

  void* allocate(std::size_t size) noexcept override {
    void* memory = std::malloc(size);
    const std::lock_guard lock(mutex_);
    out_[memory] = size;
    ++taken_;
    return memory;
  }
  void deallocate(void* memory, std::size_t size) noexcept override {
    {
      const std::lock_guard lock(mutex_);
      const auto it = out_.find(memory);
      if (it == out_.end() || it->second != size) {
        ++wrong_returns_;
        return;  // not ours, or its size misstated: left alone
      }
      out_.erase(it);
    }
    std::free(memory);
  }

  [[nodiscard]] std::size_t taken() const {
    const std::lock_guard lock(mutex_);
    return taken_;
  }
  [[nodiscard]] std::size_t outstanding() const {
    const std::lock_guard lock(mutex_);
    return out_.size();
  }
  [[nodiscard]] std::size_t wrong_returns() const {
    const std::lock_guard lock(mutex_);
    return wrong_returns_;
  }
  [[nodiscard]] bool holds(const void* memory) const {
    const std::lock_guard lock(mutex_);
    return out_.contains(const_cast<void*>(memory));
  }

 private:
  mutable std::mutex mutex_;
  std::map<void*, std::size_t> out_;
  std::size_t taken_ = 0;
  std::size_t wrong_returns_ = 0;
};

}  // namespace hushpost::crypto::test
