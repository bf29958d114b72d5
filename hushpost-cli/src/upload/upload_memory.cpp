// The first pass's workers and kept budget under the memory cap.
#include "upload/upload_memory.hpp"

#include <sched.h>

#include <algorithm>

namespace hushpost {

// Sizes the first pass: usable_processors counts the processors the affinity mask allows, and
// first_pass_limits turns that count into workers and a kept budget under the memory cap.
unsigned usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

FirstPassLimits first_pass_limits(unsigned processors, bool pipe) noexcept {
  const std::uint64_t input = pipe ? crypto::BROTLI_SEGMENT : SEGMENT_READ_AHEAD;
  const std::uint64_t per_worker = ENCODER_MEMORY + SPOOL_WRITE_MEMORY + input;
  const std::uint64_t free = UPLOAD_MEMORY_CAP - KEY_DERIVATION_MEMORY - PROCESS_MEMORY;
  const auto fit = static_cast<unsigned>(std::max<std::uint64_t>(free / per_worker, 1));
  FirstPassLimits limits;
  limits.threads = std::clamp(processors, 1U, fit);
  const std::uint64_t used = limits.threads * per_worker;
  // The inner min keeps the unsigned subtraction from wrapping when the one guaranteed worker
  // already needs more than is free; the budget is then 0.
  limits.budget = std::min(COMPRESSED_BUDGET, free - std::min(free, used));
  return limits;
}

}  // namespace hushpost
