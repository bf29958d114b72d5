// Argon2id at the upload's cost (UPLOAD_ARGON2, 32-byte tag, the thread count derive
// uses): every implementation this processor can run (libargon2, our AVX2 fill, our
// AVX-512 fill), in turns in every round so all see the same machine load. Prints the
// median wall-clock time of each and the medians of the per-round ratios against
// libargon2 and against our AVX2 fill.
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
#include "hushpost/kdf.hpp"

namespace {

using hushpost::crypto::as_bytes;
using hushpost::crypto::detail::Argon2Impl;
using hushpost::crypto::detail::Argon2Input;

constexpr std::size_t TAG_SIZE = 32;
using Tag = std::array<std::uint8_t, TAG_SIZE>;

struct Contender {
  Argon2Impl impl;
  const char* name;
  std::vector<double> seconds;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of the per-round ratios slower / faster.
double median_ratio(const Contender& slower, const Contender& faster) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < slower.seconds.size(); ++i) {
    ratios.push_back(slower.seconds[i] / faster.seconds[i]);
  }
  return median(std::move(ratios));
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
  std::vector<Contender> contenders;
  for (const Contender& c :
       {Contender{Argon2Impl::libargon2, "libargon2", {}}, Contender{Argon2Impl::avx2, "avx2", {}},
        Contender{Argon2Impl::avx512, "avx512", {}}}) {
    if (hushpost::crypto::detail::argon2_impl_available(c.impl)) contenders.push_back(c);
  }
  if (contenders.size() < 2) {
    std::fprintf(stderr, "hushpost_argon2_bench: this processor has no AVX2\n");
    return 1;
  }
  Argon2Input input;
  input.password = as_bytes("password");
  input.salt = as_bytes("somesalt");
  input.m = hushpost::crypto::UPLOAD_ARGON2.m;
  input.t = hushpost::crypto::UPLOAD_ARGON2.t;
  input.p = hushpost::crypto::UPLOAD_ARGON2.p;
  input.threads = hushpost::crypto::detail::default_argon2_threads();

  const std::size_t n = contenders.size();
  std::vector<Tag> tags(n);
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with the next one, so none always runs on a warmer machine.
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (static_cast<std::size_t>(round) + k) % n;
      contenders[i].seconds.push_back(time_one(contenders[i].impl, input, tags[i]));
    }
    if (std::count(tags.begin(), tags.end(), tags[0]) != static_cast<std::ptrdiff_t>(n)) {
      std::fprintf(stderr, "hushpost_argon2_bench: the tags differ\n");
      return 1;
    }
  }
  std::printf("argon2id m=%u t=%u p=%u threads=%u, %d rounds, medians:\n", input.m, input.t,
              input.p, input.threads, rounds);
  std::printf("  %-10s %8s  %13s  %8s\n", "", "time", "vs libargon2", "vs avx2");
  for (const Contender& c : contenders) {
    std::printf("  %-10s %6.1f ms  %12.2fx", c.name, median(c.seconds) * 1e3,
                median_ratio(contenders[0], c));
    if (c.impl != Argon2Impl::libargon2) std::printf("  %7.2fx", median_ratio(contenders[1], c));
    std::printf("\n");
  }
  std::printf("  (speed-ups: medians of the per-round time ratios)\n");
  return 0;
}
