// Byte buffers: huge-page backed large buffers and the wiping secret owner.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hushpost/bytes.hpp"

namespace hushpost::crypto {
namespace {

TEST(HugePages, MappingsAreAlignedAndWholeRequestIsUsable) {
  const std::size_t MIB = std::size_t{1} << 20;
  const std::size_t sizes[] = {1, 2 * MIB - 1, 2 * MIB, 2 * MIB + 1, 5 * MIB + 123};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* memory = detail::map_huge_pages(size);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % detail::HUGE_PAGE_SIZE, 0U);
    std::memset(memory, 0xA5, size);
    EXPECT_EQ(static_cast<std::uint8_t*>(memory)[size - 1], 0xA5);
    detail::unmap_huge_pages(memory, size);
  }
  EXPECT_EQ(detail::map_huge_pages(0), nullptr);
  EXPECT_EQ(detail::map_huge_pages(SIZE_MAX), nullptr);
}

// Released memory has been touched already, so it is handed out again before new
// memory: whole, or in pieces for smaller requests.
TEST(HugePages, ReleasedMappingsAreHandedOutAgainInPieces) {
  const std::size_t MIB = std::size_t{1} << 20;
  auto* whole = static_cast<std::uint8_t*>(detail::map_huge_pages(24 * MIB));
  ASSERT_NE(whole, nullptr);
  std::memset(whole, 0x5A, 24 * MIB);
  detail::unmap_huge_pages(whole, 24 * MIB);
  // Requests are rounded up to whole huge pages: 12 MiB - 5 takes 12 MiB.
  auto* first = static_cast<std::uint8_t*>(detail::map_huge_pages(12 * MIB));
  auto* second = static_cast<std::uint8_t*>(detail::map_huge_pages(12 * MIB - 5));
  EXPECT_EQ(first, whole);
  EXPECT_EQ(second, whole + 12 * MIB);
  // Each piece is usable to its end, apart from the other.
  std::memset(first, 1, 12 * MIB);
  std::memset(second, 2, 12 * MIB - 5);
  EXPECT_EQ(first[12 * MIB - 1], 1);
  EXPECT_EQ(second[0], 2);
  detail::unmap_huge_pages(second, 12 * MIB - 5);
  detail::unmap_huge_pages(first, 12 * MIB);
  void* again = detail::map_huge_pages(12 * MIB);
  EXPECT_TRUE(again == first || again == second);
  detail::unmap_huge_pages(again, 12 * MIB);
}

// Growing across the large-buffer threshold moves between the two kinds of storage.
TEST(Bytes, KeepsContentWhenGrowingAndShrinkingAcrossTheLargeThreshold) {
  Bytes data;
  for (std::size_t i = 0; i < detail::LARGE_BUFFER_MIN * 2; ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 7));
  }
  data.resize(1000);
  data.shrink_to_fit();
  for (std::size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7)) << i;
  }
  Bytes copy = data;
  copy.resize(detail::LARGE_BUFFER_MIN + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy.data()) % detail::HUGE_PAGE_SIZE, 0U);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), copy.begin()));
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
