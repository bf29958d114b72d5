// Private: Argon2id (version 1.3) with a choice of implementation. libargon2 is the
// portable one; ours fills the memory with a compression function on 256-bit (AVX2) or
// 512-bit (AVX-512) vectors, whichever the processor has and runs fastest. All give the
// same bytes for the same inputs.
#pragma once

#include <cstdint>
#include <span>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto::detail {

enum class Argon2Impl { libargon2, avx2, avx512 };

struct Argon2Input {
  ByteView password;
  ByteView salt;
  ByteView secret;      // K, empty in hushpost
  ByteView associated;  // X, empty in hushpost
  std::uint32_t m = 0;  // KiB
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::uint32_t threads = 1;  // lanes computed at once, clamped to 1..p
  // The caller's work area, at least argon2_area_size(m, p) bytes and 64-byte aligned;
  // empty: one is mapped for the call. Either is wiped before the hash returns.
  std::span<std::uint8_t> area;
};

// The bytes of the work area at a valid m and p: m rounded down to a multiple of 4p
// blocks of 1 KiB.
[[nodiscard]] std::size_t argon2_area_size(std::uint32_t m, std::uint32_t p) noexcept;

// A work area of its own for a derivation that was lent none: at least `size` bytes,
// page-aligned, left out of core dumps, with huge pages asked for; nullptr when out of
// memory. The caller wipes it before freeing it.
[[nodiscard]] void* allocate_argon2_area(std::size_t size) noexcept;
void free_argon2_area(void* memory, std::size_t size) noexcept;

// The thread count PasswordKey::derive computes the lanes on.
[[nodiscard]] std::uint32_t default_argon2_threads() noexcept;

// The processor features the choice of implementation depends on.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
};

// This processor's; a feature whose registers the operating system does not save counts
// as missing, and off x86-64 all are.
[[nodiscard]] CpuFeatures cpu_features() noexcept;

// Whether a processor with `features` can run the implementation.
[[nodiscard]] bool argon2_impl_runs_on(Argon2Impl impl, const CpuFeatures& features) noexcept;
// The fastest implementation a processor with `features` can run.
[[nodiscard]] Argon2Impl fastest_argon2_impl(const CpuFeatures& features) noexcept;

// The same for this processor.
[[nodiscard]] bool argon2_impl_available(Argon2Impl impl) noexcept;
[[nodiscard]] Argon2Impl fastest_argon2_impl() noexcept;

// The tag of out.size() bytes into out: ARGON2_OK, or libargon2's error code for the
// first input it refuses (ours refuse the same inputs in the same order).
// The implementation must be available.
[[nodiscard]] int argon2id_hash(Argon2Impl impl, const Argon2Input& input,
                                std::span<std::uint8_t> out);

// Ours (impl avx2 or avx512), for the inputs that passed the length checks of
// argon2id_hash.
[[nodiscard]] int argon2id_vectorised(Argon2Impl impl, const Argon2Input& input,
                                      std::span<std::uint8_t> out);

}  // namespace hushpost::crypto::detail
