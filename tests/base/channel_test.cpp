/*
 * Pins the contract of the channel between sending threads and one receiver. Values queue in
 * order, a receiver polls, waits or takes batches, and dropping either end is reported to the
 * other once the queue allows it. A notify callback fires when the queue stops being empty, and a
 * bounded channel fails permanently when the weight of its waiting values passes the limit. The
 * tests drop an end by moving it into a short inner scope.
 */
#include "base/channel.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TryRecvTellsEmptyFromDisconnected) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(*rx.try_recv(), 7);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), RecvError::disconnected);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
  auto [tx, rx] = channel<std::string>();
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.recv(), "a");
  // The sender is already gone, yet the waiting value is delivered first; disconnected is reported
  // only once the queue is empty.
  EXPECT_EQ(*rx.recv_for(1s), "b");
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::disconnected);
}

TEST(Channel, RecvForTimesOut) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::timeout);
}

TEST(Channel, SendToDroppedReceiverHandsValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>();
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.is_connected());
  auto result = tx.send(std::make_unique<int>(42));
  ASSERT_FALSE(result);
  // A failed send returns the value as its error, so even a move-only value is not lost.
  EXPECT_EQ(*result.error(), 42);
}

TEST(Channel, NotifyRunsOnlyWhenTheQueueStopsBeingEmpty) {
  auto [tx, rx] = channel<int>();
  int wakes = 0;
  rx.set_notify([&] { ++wakes; });
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  // The second send found a value already waiting, so it woke nobody. A receiver must therefore
  // drain the queue on each wake-up.
  EXPECT_EQ(wakes, 1);
  auto batch = rx.try_recv_batch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch, (std::vector<int>{1, 2}));
  // Deferred: the caller runs it once it has left its own lock.
  {
    DeferredWakeups deferred;
    // The queue was emptied by the batch, so this send owes a wake-up; it is held in deferred and
    // runs when that goes out of scope.
    ASSERT_TRUE(tx.send(3, &deferred));
    EXPECT_EQ(wakes, 1);
  }
  EXPECT_EQ(wakes, 2);
  rx.set_notify(nullptr);
  (void)rx.try_recv();
  // The queue was drained just before, so this send would have notified had the callback not been
  // removed.
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(wakes, 2);
}

TEST(Channel, ABoundedChannelOverflowsForGood) {
  auto [tx, rx] = bounded_channel<std::string>(10, [](const std::string& s) { return s.size(); });
  int wakes = 0;
  rx.set_notify([&] { ++wakes; });
  ASSERT_TRUE(tx.send("abcd"));
  ASSERT_TRUE(tx.send("efgh"));
  // After "abcd" the weight is 4, below 5, so "efgh" is taken too and the batch ends at 8.
  auto first = rx.try_recv_batch(5);  // stops once the weight reaches the limit
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"abcd", "efgh"}));
  ASSERT_TRUE(tx.send_uncounted("a long value that the bound ignores"));
  ASSERT_TRUE(tx.send("0123456789"));  // exactly the bound
  EXPECT_EQ(wakes, 2);
  // The uncounted value weighs nothing, so the queue stands at 10 and one more byte makes 11.
  auto over = tx.send("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "x");
  EXPECT_EQ(wakes, 3);  // the receiver must learn of it
  // Values accepted before the overflow are no longer delivered, and later even a send of zero
  // weight is refused.
  EXPECT_EQ(rx.try_recv_batch().error(), RecvError::overflowed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::overflowed);
  EXPECT_FALSE(tx.send(""));
}

TEST(Channel, ABatchArrivesInOrderWithOneWakeUp) {
  auto [tx, rx] = channel<std::string>();
  int wakes = 0;
  rx.set_notify([&] { ++wakes; });
  std::vector<std::string> batch{"a", "b", "c"};
  ASSERT_TRUE(tx.send_batch(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(wakes, 1);
  // A batch behind values still waiting wakes nobody.
  batch = {"d"};
  ASSERT_TRUE(tx.send_batch(batch));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(*rx.try_recv_batch(), (std::vector<std::string>{"a", "b", "c", "d"}));
  std::vector<std::string> none;
  // An empty batch succeeds without a wake-up.
  ASSERT_TRUE(tx.send_batch(none));
  EXPECT_EQ(wakes, 1);
  { auto dropped = std::move(rx); }
  batch = {"e", "f"};
  EXPECT_FALSE(tx.send_batch(batch));
  EXPECT_EQ(batch, (std::vector<std::string>{"e", "f"}));  // handed back whole
}

TEST(Channel, ABatchThatPassesTheBoundOverflowsTheChannel) {
  auto [tx, rx] = bounded_channel<std::string>(6, [](const std::string& s) { return s.size(); });
  int wakes = 0;
  rx.set_notify([&] { ++wakes; });
  std::vector<std::string> batch{"abc", "def", "g", "hi"};
  // "abc" and "def" weigh exactly 6 and are taken; "g" would make 7, so it and everything behind
  // it stay in the batch.
  EXPECT_FALSE(tx.send_batch(batch));
  EXPECT_EQ(batch, (std::vector<std::string>{"g", "hi"}));  // from the one over the bound on
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.try_recv_batch().error(), RecvError::overflowed);
  batch = {"x"};
  EXPECT_FALSE(tx.send_batch(batch));
  EXPECT_EQ(batch.size(), 1u);
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>();
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender, released when the thread ends. The original must be
    // dropped as well, or the receiving loop below would never finish.
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(t * kEach + i));
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int count = 0;
  while (auto value = rx.recv()) {
    // The value carries its producer: 12345 / 5000 is thread 2, whose item was 2345.
    int t = *value / kEach;
    EXPECT_GT(*value, last[t]);  // each producer's order is kept
    last[t] = *value;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  // Strictly rising values per producer rule out duplicates, so the full count of 40000 proves
  // that none is missing.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace orvo
