#include "daemon/delivery.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

using namespace std::chrono_literals;

Wakeup make_wakeup(std::function<void()> body) {
  return std::make_shared<const std::function<void()>>(std::move(body));
}

// Every wake-up of every run runs once, on a thread that says it is
// delivering, whatever the number of helpers and of wake-ups; the
// destructor waits for the helpers' shares.
TEST(Delivery, RunsEveryWakeUpOnceWhileDelivering) {
  struct Case {
    unsigned helpers;
    std::size_t wakes;
  };
  for (const auto& c : {Case{0, 1}, Case{0, 40}, Case{1, 3}, Case{1, 9}, Case{4, 4}, Case{4, 33}, Case{4, 1000}}) {
    SCOPED_TRACE(::testing::Message() << c.helpers << " helpers, " << c.wakes << " wake-ups");
    std::vector<std::atomic<int>> runs(c.wakes * 3);
    std::atomic<bool> outside_delivery = false;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    {
      Delivery delivery(c.helpers);
      for (std::size_t round = 0; round < 3; ++round) {
        std::vector<Wakeup> wakes;
        for (std::size_t i = 0; i < c.wakes; ++i) {
          wakes.push_back(make_wakeup([&, slot = round * c.wakes + i] {
            if (!Delivery::in_progress()) outside_delivery = true;
            ++runs[slot];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
          }));
        }
        delivery.run(std::move(wakes));
      }
    }
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "wake-up " << i;
    EXPECT_FALSE(outside_delivery);
    EXPECT_FALSE(Delivery::in_progress());
    EXPECT_LE(threads.size(), c.helpers + 1);
    if (c.helpers == 0) EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// A few wake-ups stay on the caller: a helper's own wake-up would cost
// more than writing them.
TEST(Delivery, FewWakeUpsStayOnTheCaller) {
  Delivery delivery(4);
  std::vector<std::thread::id> ran;
  std::vector<Wakeup> wakes;
  for (std::size_t i = 0; i < Delivery::kPerThread; ++i) {
    wakes.push_back(make_wakeup([&] { ran.push_back(std::this_thread::get_id()); }));
  }
  delivery.run(std::move(wakes));
  EXPECT_EQ(ran, std::vector<std::thread::id>(Delivery::kPerThread, std::this_thread::get_id()));
}

// The helpers write beside the caller: a caller's share that waits for a
// helper's share does not deadlock.
TEST(Delivery, HelpersRunBesideTheCaller) {
  Delivery delivery(1);
  std::atomic<bool> helper_ran = false;
  std::vector<Wakeup> wakes;
  for (std::size_t i = 0; i < Delivery::kPerThread; ++i) {
    wakes.push_back(make_wakeup([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!helper_ran && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }));
  }
  for (std::size_t i = 0; i < Delivery::kPerThread; ++i) wakes.push_back(make_wakeup([&] { helper_ran = true; }));
  delivery.run(std::move(wakes));
  EXPECT_TRUE(helper_ran);
}

}  // namespace
}  // namespace orvo::daemon
