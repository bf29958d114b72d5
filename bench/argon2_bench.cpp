// Argon2id at hushpost's cost (m=65536, t=3, p=4, 32-byte tag, the thread count derive
// uses): libargon2 against our AVX2 fill, alternating in every round so both see the
// same machine load. Prints the median wall-clock time of each and the median of the
// per-round ratios.
//   hushpost_argon2_bench [ROUNDS]   (default 15)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <argon2.h>

#include "argon2id.hpp"
#include "hushpost/bytes.hpp"

namespace {

using hushpost::crypto::as_bytes;
using hushpost::crypto::detail::Argon2Impl;
using hushpost::crypto::detail::Argon2Input;

constexpr std::size_t TAG_SIZE = 32;
using Tag = std::array<std::uint8_t, TAG_SIZE>;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds for one derivation; exits on an error.
double time_one(Argon2Impl impl, const Argon2Input& input, Tag& tag) {
  const auto start = std::chrono::steady_clock::now();
  const int rc = hushpost::crypto::detail::argon2id_hash(impl, input, tag);
  const auto end = std::chrono::steady_clock::now();
  if (rc != ARGON2_OK) {
    std::fprintf(stderr, "hushpost_argon2_bench: %s\n", argon2_error_message(rc));
    std::exit(1);
  }
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: hushpost_argon2_bench [ROUNDS]  (ROUNDS >= 1)\n");
    return 2;
  }
  if (!hushpost::crypto::detail::argon2_impl_available(Argon2Impl::avx2)) {
    std::fprintf(stderr, "hushpost_argon2_bench: this processor has no AVX2\n");
    return 1;
  }
  Argon2Input input;
  input.password = as_bytes("password");
  input.salt = as_bytes("somesalt");
  input.m = 65536;
  input.t = 3;
  input.p = 4;
  input.threads = hushpost::crypto::detail::default_argon2_threads();

  std::vector<double> reference;
  std::vector<double> ours;
  std::vector<double> ratios;
  Tag reference_tag{};
  Tag our_tag{};
  for (int round = 0; round < rounds; ++round) {
    // Alternate which one goes first, so neither always runs on a warmer machine.
    double a = 0;
    double b = 0;
    if (round % 2 == 0) {
      a = time_one(Argon2Impl::libargon2, input, reference_tag);
      b = time_one(Argon2Impl::avx2, input, our_tag);
    } else {
      b = time_one(Argon2Impl::avx2, input, our_tag);
      a = time_one(Argon2Impl::libargon2, input, reference_tag);
    }
    if (our_tag != reference_tag) {
      std::fprintf(stderr, "hushpost_argon2_bench: the tags differ\n");
      return 1;
    }
    reference.push_back(a);
    ours.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf("argon2id m=65536 t=3 p=4 threads=%u, %d rounds, medians:\n", input.threads, rounds);
  std::printf("  libargon2  %8.1f ms\n", median(reference) * 1e3);
  std::printf("  avx2       %8.1f ms\n", median(ours) * 1e3);
  std::printf("  speed-up   %8.2fx  (median of the per-round libargon2/avx2 ratios)\n",
              median(ratios));
  return 0;
}
