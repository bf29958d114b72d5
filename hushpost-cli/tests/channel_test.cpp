// The bounded channel: capacity, closing from either end, every item delivered once.
#include "common/channel.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hushpost {
namespace {

TEST(Channel, DeliversEveryItemOnceAcrossReceivers) {
  auto [tx, rx] = make_channel<int>(4);
  std::mutex seen_mutex;
  std::multiset<int> seen;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([r = Receiver<int>(rx), &seen, &seen_mutex]() mutable {
      while (auto item = r.recv()) {
        std::lock_guard lock(seen_mutex);
        seen.insert(*item);
      }
    });
  }
  rx.release();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  tx.release();
  for (auto& t : workers) t.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen.count(i), 1u);
}

TEST(Channel, SendWaitsAtCapacity) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::thread producer([&, s = Sender<int>(tx)]() mutable {
    EXPECT_TRUE(s.send(3));
    third_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third_sent.load());
  EXPECT_EQ(rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(third_sent.load());
}

TEST(Channel, ClosesWhenOneSideIsGone) {
  {
    auto [tx, rx] = make_channel<int>(4);
    ASSERT_TRUE(tx.send(7));
    tx.release();
    EXPECT_EQ(rx.recv(), 7);  // drained before it reports closed
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    std::thread blocked([s = Sender<int>(tx)]() mutable { EXPECT_FALSE(s.send(2)); });
    rx.release();  // wakes the full-channel wait
    blocked.join();
    EXPECT_FALSE(tx.send(3));
  }
}

// A closer ends both sides at once, whatever ends are still held: waits on either side
// give up, what was queued is gone, and nothing more goes in.
TEST(Channel, CloserEndsBothSidesAtOnce) {
  auto [tx, rx] = make_channel<int>(1);
  const ChannelCloser<int> closer = tx.closer();
  ASSERT_TRUE(tx.send(1));
  std::thread blocked_sender([s = Sender<int>(tx)]() mutable { EXPECT_FALSE(s.send(2)); });
  auto [idle_tx, idle_rx] = make_channel<int>(1);
  std::thread blocked_receiver(
      [r = Receiver<int>(idle_rx)]() mutable { EXPECT_EQ(r.recv(), std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closer.close();
  idle_rx.closer().close();
  blocked_sender.join();
  blocked_receiver.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // the queued 1 went with the close
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(idle_tx.send(4));
}

}  // namespace
}  // namespace hushpost
