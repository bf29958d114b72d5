// The pool of body buffers.
#include "body_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace hushpost::devserver {

namespace {
// Below this a buffer cannot hold a whole huge page; the advice would change nothing.
constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;

// A new buffer of `capacity` bytes. A large one is advised to the kernel for huge pages, so
// its first touch costs one fault for every 2 MiB instead of every 4 KiB. The advice covers
// the whole pages inside the allocation; failing only costs speed.
std::string new_buffer(std::size_t capacity) {
  std::string body;
  body.reserve(capacity);
  if (capacity >= HUGE_PAGE) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(body.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + capacity) / page * page;
    if (last > first) {
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
  body.resize(capacity);
  return body;
}
}  // namespace

std::shared_ptr<BodyPool> BodyPool::create(std::size_t max_idle_bytes) {
  return std::shared_ptr<BodyPool>(new BodyPool(max_idle_bytes));
}

std::string BodyPool::take(std::size_t size) {
  if (size >= MIN_POOLED) {
    std::unique_lock lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity() >= size && (best == idle_.end() || it->capacity() < best->capacity())) {
        best = it;
      }
    }
    if (best != idle_.end()) {
      std::string body = std::move(*best);
      idle_.erase(best);
      idle_bytes_ -= body.capacity();
      lock.unlock();
      body.resize(size);  // writes only bytes past its old size
      return body;
    }
  }
  return new_buffer(size);
}

SharedBytes BodyPool::share(std::string body) {
  if (body.capacity() < MIN_POOLED) {
    return share_bytes(std::move(body));
  }
  // The string is made here, not const, so handing its buffer back from the deleter is sound.
  return SharedBytes(new std::string(std::move(body)),
                     [pool = shared_from_this()](const std::string* shared) {
                       auto* owned = const_cast<std::string*>(shared);
                       pool->give_back(std::move(*owned));
                       delete owned;
                     });
}

std::size_t BodyPool::idle_bytes() const {
  std::lock_guard lock(mutex_);
  return idle_bytes_;
}

void BodyPool::give_back(std::string body) {
  const std::size_t size = body.capacity();
  if (size > max_idle_bytes_) {
    return;
  }
  std::vector<std::string> evicted;  // freed once the lock is released
  std::lock_guard lock(mutex_);
  while (idle_bytes_ + size > max_idle_bytes_) {
    idle_bytes_ -= idle_.front().capacity();
    evicted.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
  idle_bytes_ += size;
  idle_.push_back(std::move(body));
}

}  // namespace hushpost::devserver
