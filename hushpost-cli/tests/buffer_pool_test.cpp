// The program's buffer pool: aligned mappings usable to their end, released ones handed
// out again whole or in pieces, wiped when given back, kept within the limit and out of
// core dumps; and a key derivation's work area lent from it.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hushpost/password_key.hpp"
#include "memory/buffer_pool.hpp"
#include "vm_flags.hpp"

namespace hushpost {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t KEEP_ALL = std::size_t{128} << 20;

bool all_zero(const void* memory, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

using hushpost::test::excluded_from_dumps;

// A buffer of `size` bytes with its first `written` bytes set, given back to `pool`, which
// keeps it; what it was.
std::uint8_t* given_back(BufferPool& pool, std::size_t size, std::size_t written) {
  auto* buffer = static_cast<std::uint8_t*>(pool.allocate(size));
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return nullptr;
  std::memset(buffer, 0x5A, written);
  pool.deallocate(buffer, size);
  EXPECT_EQ(pool.kept(), size);
  return buffer;
}

TEST(BufferPool, GivesMemoryUsableToTheEndOfTheRequest) {
  BufferPool pool(KEEP_ALL);
  const std::size_t sizes[] = {1,       MAPPED_MIN - 1, MAPPED_MIN,   2 * MIB - 1,
                               2 * MIB, 2 * MIB + 1,    5 * MIB + 123};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* memory = pool.allocate(size);
    ASSERT_NE(memory, nullptr);
    if (size >= MAPPED_MIN) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % HUGE_PAGE_SIZE, 0U);
      EXPECT_TRUE(excluded_from_dumps(memory));
    }
    std::memset(memory, 0xA5, size);
    EXPECT_EQ(static_cast<std::uint8_t*>(memory)[size - 1], 0xA5);
    pool.deallocate(memory, size);
  }
  EXPECT_EQ(pool.allocate(SIZE_MAX), nullptr);
}

// Released memory has been touched already, so it is handed out again before new
// memory, whole or in pieces for smaller requests, wiped, and still out of core dumps.
TEST(BufferPool, HandsReleasedMappingsOutAgainWipedAndInPieces) {
  BufferPool pool(KEEP_ALL);
  std::uint8_t* whole = given_back(pool, 24 * MIB, 24 * MIB);
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(excluded_from_dumps(whole));
  // Requests are rounded up to whole huge pages: 12 MiB - 5 takes 12 MiB.
  auto* first = static_cast<std::uint8_t*>(pool.allocate(12 * MIB));
  auto* second = static_cast<std::uint8_t*>(pool.allocate(12 * MIB - 5));
  EXPECT_EQ(first, whole);
  EXPECT_EQ(second, whole + 12 * MIB);
  EXPECT_TRUE(all_zero(first, 12 * MIB));
  EXPECT_TRUE(all_zero(second, 12 * MIB - 5));
  // Each piece is usable to its end, apart from the other.
  std::memset(first, 1, 12 * MIB);
  std::memset(second, 2, 12 * MIB - 5);
  EXPECT_EQ(first[12 * MIB - 1], 1);
  EXPECT_EQ(second[0], 2);
  pool.deallocate(second, 12 * MIB - 5);
  pool.deallocate(first, 12 * MIB);
  void* again = pool.allocate(12 * MIB);
  EXPECT_TRUE(again == first || again == second);
  EXPECT_TRUE(all_zero(again, 12 * MIB));
  pool.deallocate(again, 12 * MIB);
}

// The resident 4 KiB pages of [memory, memory + size).
std::size_t resident_pages(const void* memory, std::size_t size) {
  std::vector<unsigned char> pages(size / 4096);
  EXPECT_EQ(mincore(const_cast<void*>(memory), size, pages.data()), 0);
  return static_cast<std::size_t>(
      std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1U) != 0; }));
}

// A buffer reserved for more than it got comes back wiped where it was written, and the
// part never touched stays out of the process's memory while the pool keeps it.
TEST(BufferPool, WipesWhatWasWrittenWithoutTouchingTheRest) {
  BufferPool pool(KEEP_ALL);
  std::uint8_t* buffer = given_back(pool, 64 * MIB, 3 * MIB);
  ASSERT_NE(buffer, nullptr);
  // Huge pages make whole 2 MiB resident at a time: 3 MiB written is at most 4 MiB.
  EXPECT_LE(resident_pages(buffer, 64 * MIB) * 4096, 4 * MIB);
  auto* again = static_cast<std::uint8_t*>(pool.allocate(64 * MIB));
  EXPECT_EQ(again, buffer);
  EXPECT_TRUE(all_zero(again, 4 * MIB));
  pool.deallocate(again, 64 * MIB);
}

// What would pass the limit goes back to the system; a request that nothing kept can
// serve drops all that is kept, as the process has gone on to larger buffers.
TEST(BufferPool, KeepsWithinItsLimit) {
  BufferPool pool(6 * MIB);
  void* a = pool.allocate(4 * MIB);
  void* b = pool.allocate(4 * MIB);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  pool.deallocate(a, 4 * MIB);
  pool.deallocate(b, 4 * MIB);
  EXPECT_EQ(pool.kept(), 4 * MIB);
  void* larger = pool.allocate(8 * MIB);
  ASSERT_NE(larger, nullptr);
  EXPECT_EQ(pool.kept(), 0U);
  pool.deallocate(larger, 8 * MIB);
  EXPECT_EQ(pool.kept(), 0U);  // over the limit: unmapped
}

// The derivation works in the lent area, gives the key it gives in its own, wipes the area,
// and the area is back in the pool for the buffers that follow.
TEST(LentArea, HoldsAKeyDerivationAndGoesBackToThePoolWiped) {
  BufferPool pool(KEEP_ALL);
  const crypto::ByteView password = crypto::as_bytes("password");
  const crypto::ByteView salt = crypto::as_bytes("somesalt");
  const crypto::Argon2Params params{2048, 1, 4};
  const std::size_t size = crypto::PasswordKey::work_area_size(params);
  ASSERT_EQ(size, 2 * MIB);
  const auto expected = crypto::PasswordKey::derive(password, salt, params.m, params.t, params.p);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  {
    const LentArea area(pool, size);
    ASSERT_EQ(area.bytes().size(), size);
    EXPECT_TRUE(excluded_from_dumps(area.bytes().data()));
    std::ranges::fill(area.bytes(), 0xA5);
    const auto key =
        crypto::PasswordKey::derive(password, salt, params.m, params.t, params.p, area.bytes());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(std::ranges::equal(key->bytes(), expected->bytes()));
    EXPECT_TRUE(all_zero(area.bytes().data(), size));
  }
  EXPECT_EQ(pool.kept(), size);
  // Too small to be worth a mapping: the derivation maps its own.
  EXPECT_TRUE(LentArea(pool, MAPPED_MIN - 1).bytes().empty());
}

}  // namespace
}  // namespace hushpost
