// Random bytes from the kernel.
#include <gtest/gtest.h>

#include <algorithm>

#include "hushpost/random.hpp"

namespace hushpost::crypto {
namespace {

TEST(RandomBytes, ZeroGivesAnEmptyBuffer) {
  const Result<Bytes> bytes = random_bytes(0);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->empty());
}

TEST(RandomBytes, DiffersFromCallToCall) {
  const Result<Bytes> a = random_bytes(32);
  const Result<Bytes> b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32U);
  EXPECT_EQ(b->size(), 32U);
  EXPECT_NE(*a, *b);
}

// The kernel hands out at most 32 MiB - 1 per call; the rest must come from more calls.
TEST(RandomBytes, FillsRequestsLargerThanOneKernelCall) {
  constexpr std::size_t SIZE = (std::size_t{32} << 20) + 4096;
  const Result<Bytes> bytes = random_bytes(SIZE);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), SIZE);
  // A fresh large buffer starts out zeroed, so an unfilled tail would be all zeros.
  const auto tail = ByteView(*bytes).last(4096);
  EXPECT_GT(std::count_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }), 3000);
}

}  // namespace
}  // namespace hushpost::crypto
