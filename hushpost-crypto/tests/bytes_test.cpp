// Byte buffers: their growth, the memory source they take along, and the wiping secret
// owner.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hushpost/bytes.hpp"
#include "recording_source.hpp"

namespace hushpost::crypto {
namespace {

TEST(Bytes, KeepsContentWhenGrowingAndShrinking) {
  Bytes data;
  for (std::size_t i = 0; i < (std::size_t{8} << 20); ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 7));
  }
  data.resize(1000);
  data.shrink_to_fit();
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7)) << i;
  }
}

// A buffer made from a source grows from it (by any route, append_bytes included), and
// takes it along when copied, moved or swapped; every block goes back with its size.
TEST(Bytes, GrowsFromTheSourceItWasMadeFrom) {
  test::RecordingSource source;
  {
    const Bytes piece(100, 0x5A);
    Bytes data = bytes_from(&source);
    data.resize(100);
    std::memset(data.data(), 0x5A, data.size());
    for (std::size_t i = 0; i < 20; ++i) append_bytes(data, piece);
    data.push_back(1);
    EXPECT_TRUE(source.holds(data.data()));
    EXPECT_EQ(data.size(), 2101U);
    EXPECT_EQ(data[2099], 0x5A);

    const Bytes copy = data;
    EXPECT_TRUE(source.holds(copy.data()));
    Bytes plain;
    plain.resize(5000);
    EXPECT_FALSE(source.holds(plain.data()));
    plain.swap(data);  // the source goes with the buffer
    plain.resize(1 << 20);
    EXPECT_TRUE(source.holds(plain.data()));
    Bytes moved = std::move(plain);
    EXPECT_TRUE(source.holds(moved.data()));
  }
  EXPECT_GT(source.taken(), 2U);
  EXPECT_EQ(source.outstanding(), 0U);
  EXPECT_EQ(source.wrong_returns(), 0U);
}

TEST(SecretBytes, CopiesAndMovesKeepTheValue) {
  const Bytes value = {1, 2, 3, 4};
  SecretBytes a(value);
  SecretBytes b = a;
  EXPECT_TRUE(std::ranges::equal(b.view(), value));
  SecretBytes c = std::move(a);
  EXPECT_TRUE(std::ranges::equal(c.view(), value));
  EXPECT_EQ(a.size(), 0U);  // NOLINT(bugprone-use-after-move): moved-from is empty
  b = SecretBytes(Bytes{9});
  EXPECT_EQ(b.size(), 1U);
  c = b;
  EXPECT_TRUE(std::ranges::equal(c.view(), Bytes{9}));
}

}  // namespace
}  // namespace hushpost::crypto
