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
