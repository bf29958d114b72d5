// Argon2id: every implementation on the RFC 9106 vector and the refused inputs with
// libargon2's codes, and each of ours against libargon2 on thousands of random inputs
// (fixed seed). Ours need AVX2 or AVX-512; on a processor without one, its tests are
// skipped.
#include <gtest/gtest.h>

#include <argon2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "argon2id.hpp"
#include "vectors.hpp"

namespace hushpost::crypto::detail {
namespace {

using test::to_hex;

// Under the sanitizers our code runs instrumented (and unoptimised under ASan): fewer
// cases and smaller memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

std::string tag_hex(Argon2Impl impl, const Argon2Input& input, std::size_t size) {
  Bytes tag(size);
  const int rc = argon2id_hash(impl, input, tag);
  return rc == ARGON2_OK ? to_hex(tag) : "error " + std::to_string(rc);
}

std::string describe(const Argon2Input& in, std::size_t tag_size) {
  return "password " + to_hex(in.password) + " salt " + to_hex(in.salt) + " secret " +
         to_hex(in.secret) + " data " + to_hex(in.associated) + " m=" + std::to_string(in.m) +
         " t=" + std::to_string(in.t) + " p=" + std::to_string(in.p) +
         " threads=" + std::to_string(in.threads) + " tag " + std::to_string(tag_size);
}

struct Implementation {
  Argon2Impl impl;
  const char* name;
};

const Implementation LIBARGON2{Argon2Impl::libargon2, "libargon2"};
const Implementation OURS[] = {{Argon2Impl::avx2, "avx2"}, {Argon2Impl::avx512, "avx512"}};

// Names the parameter in test names and in ctest's list.
void PrintTo(const Implementation& implementation, std::ostream* out) {
  *out << implementation.name;
}

std::string implementation_name(const ::testing::TestParamInfo<Implementation>& info) {
  return info.param.name;
}

// Each test runs once per implementation, skipped where the processor lacks it.
class Argon2id : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (!argon2_impl_available(impl()))
      GTEST_SKIP() << "this processor cannot run " << GetParam().name;
  }
  static Argon2Impl impl() { return GetParam().impl; }
};

// Ours, checked against libargon2.
class Argon2idOurs : public Argon2id {};

// RFC 9106, section 5.3: with a secret and associated data.
TEST_P(Argon2id, GivesTheRfc9106Tag) {
  const Bytes password(32, 0x01);
  const Bytes salt(16, 0x02);
  const Bytes secret(8, 0x03);
  const Bytes associated(12, 0x04);
  Argon2Input in;
  in.password = password;
  in.salt = salt;
  in.secret = secret;
  in.associated = associated;
  in.m = 32;
  in.t = 3;
  in.p = 4;
  const std::string expected = "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659";
  for (std::uint32_t threads = 1; threads <= 4; ++threads) {
    in.threads = threads;
    EXPECT_EQ(tag_hex(impl(), in, 32), expected) << threads << " threads";
  }
}

// A lent area gives the same tag and holds nothing of the derivation afterwards; the
// bytes past it are never touched.
TEST_P(Argon2id, WorksInALentAreaAndWipesIt) {
  const Bytes password(32, 0x01);
  const Bytes salt(16, 0x02);
  Argon2Input in;
  in.password = password;
  in.salt = salt;
  in.m = 34;  // rounded down to 32 blocks of 1 KiB
  in.t = 2;
  in.p = 4;
  const std::size_t size = argon2_area_size(in.m, in.p);
  ASSERT_EQ(size, 32U * 1024);
  const std::string expected = tag_hex(Argon2Impl::libargon2, in, 32);
  struct alignas(64) Area {
    std::array<std::uint8_t, 32 * 1024 + 64> bytes;
  };
  const auto area = std::make_unique<Area>();
  for (std::uint32_t threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    area->bytes.fill(0xA5);
    in.threads = threads;
    in.area = std::span(area->bytes).first(size);
    EXPECT_EQ(tag_hex(impl(), in, 32), expected);
    EXPECT_TRUE(std::all_of(area->bytes.begin(), area->bytes.begin() + size,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(area->bytes[size], 0xA5);
  }
}

// Lengths that sit on the edges of BLAKE2b's 128-byte blocks and of H' (64 bytes and
// less in one digest, chained digests beyond), with random ones in between.
std::size_t pick_length(std::mt19937_64& rng, std::initializer_list<std::size_t> edges,
                        std::size_t random_max) {
  if (rng() % 2 == 0) return *(edges.begin() + rng() % edges.size());
  return rng() % (random_max + 1);
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// m runs from the least for p lanes (two blocks per segment) to a few MiB, spread
// evenly over its logarithm, so segments below and above the 128 references of an
// address block and sizes that are no multiple of 4 * p all come up.
std::uint32_t pick_memory(std::mt19937_64& rng, std::uint32_t p, std::uint32_t max_kib) {
  const double low = std::log(8.0 * p);
  const double high = std::log(static_cast<double>(max_kib));
  const double x = low + (high - low) * static_cast<double>(rng() % 1000000) / 1e6;
  return std::max(8 * p, static_cast<std::uint32_t>(std::exp(x)));
}

TEST_P(Argon2idOurs, MatchesLibargon2OnRandomInputs) {
  std::mt19937_64 rng(0x4172676f6e326964);
  // The sanitizers slow our code (and each thread start) by one or two orders of
  // magnitude; a quarter of the cases still reach every path.
  const int cases = SANITIZED ? 600 : 2500;
  for (int i = 0; i < cases; ++i) {
    const Bytes password = random_bytes(rng, pick_length(rng, {0, 1, 8, 64, 128, 129}, 200));
    const Bytes salt = random_bytes(rng, pick_length(rng, {8, 16, 64, 128}, 160));
    const Bytes secret = rng() % 8 == 0 ? random_bytes(rng, rng() % 65) : Bytes{};
    const Bytes associated = rng() % 8 == 0 ? random_bytes(rng, rng() % 65) : Bytes{};
    if (salt.size() < 8) continue;  // refusals are checked on their own
    Argon2Input in;
    in.password = password;
    in.salt = salt;
    in.secret = secret;
    in.associated = associated;
    in.p = 1 + static_cast<std::uint32_t>(rng() % 8);
    in.t = 1 + static_cast<std::uint32_t>(rng() % 4);
    // One case in 20 reaches the MiB range; under the sanitizers, one in 100 goes past
    // the 128 references of an address block, the others stay tiny.
    const std::uint32_t max_kib =
        SANITIZED ? (rng() % 100 == 0 ? 1024 : 48) : (rng() % 20 == 0 ? 4096 : 256);
    in.m = pick_memory(rng, in.p, max_kib);
    const std::size_t tag_size = pick_length(rng, {4, 32, 64, 65, 96, 1024}, 300);
    if (tag_size < 4) continue;
    in.threads = 1;
    const std::string expected = tag_hex(Argon2Impl::libargon2, in, tag_size);
    in.threads = 1 + static_cast<std::uint32_t>(rng() % in.p);
    ASSERT_EQ(tag_hex(impl(), in, tag_size), expected) << describe(in, tag_size);
  }
}

struct Refusal {
  std::size_t salt_size;
  std::uint32_t m, t, p;
  std::size_t tag_size;
  int code;
};

// Checked in libargon2's order: the tag, the salt, memory, time, lanes.
TEST_P(Argon2id, RefusesWithLibargon2sCodes) {
  const Refusal cases[] = {
      {8, 8, 1, 1, 3, ARGON2_OUTPUT_TOO_SHORT},
      {0, 8, 1, 1, 3, ARGON2_OUTPUT_TOO_SHORT},
      {7, 8, 1, 1, 32, ARGON2_SALT_TOO_SHORT},
      {0, 0, 0, 0, 32, ARGON2_SALT_TOO_SHORT},
      {8, 7, 1, 1, 32, ARGON2_MEMORY_TOO_LITTLE},
      {8, 31, 1, 4, 32, ARGON2_MEMORY_TOO_LITTLE},
      {8, 0, 0, 0, 32, ARGON2_MEMORY_TOO_LITTLE},
      {8, 8, 0, 1, 32, ARGON2_TIME_TOO_SMALL},
      {8, 8, 0, 0, 32, ARGON2_TIME_TOO_SMALL},
      {8, 8, 1, 0, 32, ARGON2_LANES_TOO_FEW},
      {8, 134217728, 1, 16777216, 32, ARGON2_LANES_TOO_MANY},
      // 8 * p wraps in 32 bits, so this many lanes pass the memory check.
      {8, 8, 1, 536870912, 32, ARGON2_LANES_TOO_MANY},
  };
  const Bytes salt_bytes(8, 0x5a);
  for (const Refusal& c : cases) {
    Argon2Input in;
    in.password = as_bytes("password");
    in.salt = ByteView(salt_bytes).first(std::min(c.salt_size, salt_bytes.size()));
    in.m = c.m;
    in.t = c.t;
    in.p = c.p;
    SCOPED_TRACE(describe(in, c.tag_size));
    const std::string expected = "error " + std::to_string(c.code);
    EXPECT_EQ(tag_hex(impl(), in, c.tag_size), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Each, Argon2id, ::testing::Values(LIBARGON2, OURS[0], OURS[1]),
                         implementation_name);
INSTANTIATE_TEST_SUITE_P(Each, Argon2idOurs, ::testing::ValuesIn(OURS), implementation_name);

// The implementation a processor gets follows from its features alone, whatever this
// processor has: libargon2 wherever neither vector fill can run.
TEST(Argon2idChoice, FollowsTheProcessorsFeatures) {
  struct Case {
    const char* name;
    CpuFeatures features;
    Argon2Impl expected;
  };
  const Case cases[] = {
      {"none", {}, Argon2Impl::libargon2},
      {"AVX2", {.avx2 = true}, Argon2Impl::avx2},
      {"AVX2, AVX-512 F without BW", {.avx2 = true, .avx512f = true}, Argon2Impl::avx2},
      {"AVX2, AVX-512 BW without F", {.avx2 = true, .avx512bw = true}, Argon2Impl::avx2},
      {"AVX2, AVX-512 F and BW", {.avx2 = true, .avx512f = true, .avx512bw = true},
       Argon2Impl::avx512},
      {"AVX-512 F and BW without AVX2", {.avx512f = true, .avx512bw = true},
       Argon2Impl::libargon2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fastest_argon2_impl(c.features), c.expected);
    EXPECT_TRUE(argon2_impl_runs_on(fastest_argon2_impl(c.features), c.features));
  }
}

}  // namespace
}  // namespace hushpost::crypto::detail
