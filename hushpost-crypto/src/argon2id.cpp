// Argon2id: the choice of implementation, the length checks all share, the work area
// all use, and the call into libargon2.
#include "argon2id.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include <argon2.h>

namespace hushpost::crypto::detail {

namespace {

// libargon2's allocation hooks take no context: the area lent to the call running on this
// thread, if any. Set only for the length of that call.
thread_local std::span<std::uint8_t> lent_area;

int allocate_work_area(std::uint8_t** memory, std::size_t size) {
  if (!lent_area.empty()) {
    if (lent_area.size() < size) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = lent_area.data();
    return ARGON2_OK;
  }
  void* area = allocate_argon2_area(size);
  if (area == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(area);
  return ARGON2_OK;
}

// libargon2 has wiped the area by now; a lent one stays with its owner.
void free_work_area(std::uint8_t* memory, std::size_t size) {
  if (lent_area.empty()) free_argon2_area(memory, size);
}

int argon2id_libargon2(const Argon2Input& in, std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 writes to the inputs only when asked to clear them (flags), which we do not.
  ctx.pwd = const_cast<std::uint8_t*>(in.password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(in.password.size());
  ctx.salt = const_cast<std::uint8_t*>(in.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(in.salt.size());
  ctx.secret = const_cast<std::uint8_t*>(in.secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(in.secret.size());
  ctx.ad = const_cast<std::uint8_t*>(in.associated.data());
  ctx.adlen = static_cast<std::uint32_t>(in.associated.size());
  ctx.t_cost = in.t;
  ctx.m_cost = in.m;
  ctx.lanes = in.p;
  ctx.threads = std::clamp(in.threads, std::uint32_t{1}, std::max(in.p, std::uint32_t{1}));
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate_work_area;
  ctx.free_cbk = free_work_area;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  lent_area = in.area;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  lent_area = {};
  // libargon2 wipes the area when it frees it, which a failed fill skips.
  if (rc != ARGON2_OK && !in.area.empty()) explicit_bzero(in.area.data(), in.area.size());
  return rc;
}

// Lanes are computed on this many threads at most; the key does not depend on it, and
// the bound keeps a large lane count from the wire from starting thousands of threads.
constexpr std::uint32_t MAX_DERIVE_THREADS = 16;

}  // namespace

std::size_t argon2_area_size(std::uint32_t m, std::uint32_t p) noexcept {
  const std::uint32_t lanes_times_slices = p * 4;
  return std::size_t{m / lanes_times_slices} * lanes_times_slices * 1024;
}

// The work area (64 MiB at the default cost) is filled once, front to back; with 4 KiB
// pages every first touch is a page fault, which costs a third of the derivation, so huge
// pages are asked for (the kernel backs the aligned 2 MiB ranges of the mapping with them).
// It holds what the password becomes: it is left out of core dumps.
void* allocate_argon2_area(std::size_t size) noexcept {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Both are hints: refused by old kernels, the area still works.
  (void)madvise(memory, size, MADV_HUGEPAGE);
  (void)madvise(memory, size, MADV_DONTDUMP);
  return memory;
}

void free_argon2_area(void* memory, std::size_t size) noexcept { munmap(memory, size); }

// One thread per processor: more only take turns on the same cores, and the lanes of a
// slice wait for the slowest (on 2 cores, 4 threads take 0.70x the one-thread time, 2
// threads 0.57x).
std::uint32_t default_argon2_threads() noexcept {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp<std::uint32_t>(processors == 0 ? 1 : processors, 1, MAX_DERIVE_THREADS);
}

CpuFeatures cpu_features() noexcept {
  CpuFeatures features;
#if defined(__x86_64__)
  // Each is also false when the operating system does not save the 256-bit, or the
  // opmask and 512-bit, registers.
  __builtin_cpu_init();
  features.avx2 = __builtin_cpu_supports("avx2");
  features.avx512f = __builtin_cpu_supports("avx512f");
  features.avx512bw = __builtin_cpu_supports("avx512bw");
#endif
  return features;
}

bool argon2_impl_runs_on(Argon2Impl impl, const CpuFeatures& features) noexcept {
  switch (impl) {
    case Argon2Impl::libargon2:
      return true;
    case Argon2Impl::avx2:
      return features.avx2;
    case Argon2Impl::avx512:
      // Code built for AVX-512 F may use AVX2 instructions as well.
      return features.avx2 && features.avx512f && features.avx512bw;
  }
  return false;
}

// At hushpost's cost AVX-512 beats AVX2 where both run (bench/NOTES.md), though by less
// than on memory that fits in the caches: at 64 MiB the page faults and the waits for
// reference blocks are the same for both.
Argon2Impl fastest_argon2_impl(const CpuFeatures& features) noexcept {
  for (const Argon2Impl impl : {Argon2Impl::avx512, Argon2Impl::avx2}) {
    if (argon2_impl_runs_on(impl, features)) return impl;
  }
  return Argon2Impl::libargon2;
}

bool argon2_impl_available(Argon2Impl impl) noexcept {
  return argon2_impl_runs_on(impl, cpu_features());
}

Argon2Impl fastest_argon2_impl() noexcept {
  static const Argon2Impl fastest = fastest_argon2_impl(cpu_features());
  return fastest;
}

int argon2id_hash(Argon2Impl impl, const Argon2Input& input, std::span<std::uint8_t> out) {
  // libargon2 takes 32-bit lengths; longer ones are refused here, in its own order.
  if (out.size() > ARGON2_MAX_OUTLEN) return ARGON2_OUTPUT_TOO_LONG;
  if (input.password.size() > ARGON2_MAX_PWD_LENGTH) return ARGON2_PWD_TOO_LONG;
  if (input.salt.size() > ARGON2_MAX_SALT_LENGTH) return ARGON2_SALT_TOO_LONG;
  if (input.secret.size() > ARGON2_MAX_SECRET) return ARGON2_SECRET_TOO_LONG;
  if (input.associated.size() > ARGON2_MAX_AD_LENGTH) return ARGON2_AD_TOO_LONG;
  switch (impl) {
    case Argon2Impl::libargon2:
      return argon2id_libargon2(input, out);
    case Argon2Impl::avx2:
    case Argon2Impl::avx512:
      return argon2id_vectorised(impl, input, out);
  }
  return ARGON2_INCORRECT_TYPE;
}

}  // namespace hushpost::crypto::detail
