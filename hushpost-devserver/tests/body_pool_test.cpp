// The pool of body buffers: an idle buffer goes out again, the smallest that fits, and one
// still held never does; idle memory stays under its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body_pool.hpp"

namespace hushpost::devserver {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// A body of `size` bytes of `fill` in a buffer from the pool, shared.
SharedBytes shared_body(BodyPool& pool, std::size_t size, char fill) {
  std::string body = pool.take(size);
  EXPECT_EQ(body.size(), size);
  body.assign(size, fill);
  return pool.share(std::move(body));
}

TEST(BodyPool, HandsABufferOutAgainOnlyOnceNothingHoldsIt) {
  auto pool = BodyPool::create(64 * MIB);
  SharedBytes held = shared_body(*pool, 4 * MIB, 'a');
  const char* held_data = held->data();
  SharedBytes other = shared_body(*pool, 4 * MIB, 'b');
  EXPECT_NE(other->data(), held_data);
  EXPECT_EQ(*held, std::string(4 * MIB, 'a'));
  EXPECT_EQ(pool->idle_bytes(), 0U);

  SharedBytes copy = held;
  held.reset();
  EXPECT_EQ(pool->idle_bytes(), 0U);  // still held by the copy
  copy.reset();
  EXPECT_GE(pool->idle_bytes(), 4 * MIB);
  std::string again = pool->take(3 * MIB);
  EXPECT_EQ(again.data(), held_data);
  EXPECT_EQ(again.size(), 3 * MIB);
  EXPECT_EQ(pool->idle_bytes(), 0U);
}

TEST(BodyPool, TakesTheSmallestIdleBufferThatFits) {
  auto pool = BodyPool::create(64 * MIB);
  SharedBytes big = shared_body(*pool, 8 * MIB, 'b');
  SharedBytes small = shared_body(*pool, 2 * MIB, 's');
  const char* big_data = big->data();
  const char* small_data = small->data();
  big.reset();
  small.reset();
  EXPECT_NE(pool->take(9 * MIB).data(), big_data);  // none fits: a new one, the idle ones stay
  std::string first = pool->take(MIB + 1);
  EXPECT_EQ(first.data(), small_data);
  std::string second = pool->take(3 * MIB);
  EXPECT_EQ(second.data(), big_data);
}

TEST(BodyPool, IdleMemoryStaysUnderItsBound) {
  auto pool = BodyPool::create(10 * MIB);
  std::vector<SharedBytes> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(shared_body(*pool, 4 * MIB, 'x'));
  }
  bodies.push_back(shared_body(*pool, 11 * MIB, 'y'));  // larger than the bound
  bodies.push_back(shared_body(*pool, MIB / 2, 'z'));   // small: left to the allocator
  bodies.clear();
  const std::size_t idle = pool->idle_bytes();
  EXPECT_LE(idle, 10 * MIB);
  EXPECT_GE(idle, 8 * MIB);  // the two newest 4 MiB buffers; the oldest went
}

}  // namespace
}  // namespace hushpost::devserver
