#include "daemon/delivery.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

// The expectations below count with these.
static_assert(Delivery::kDirectAtMost == 8 && Delivery::kConnectionsPerHelper == 4);

Wakeup make_wakeup(std::function<void()> body) {
  return std::make_shared<const std::function<void()>>(std::move(body));
}

struct Call {
  std::size_t index;
  bool writing;
  bool waking;
  friend bool operator==(const Call&, const Call&) = default;
};

// A few connections are written in order by the publishing thread. For
// more, the threads of the last ones (one per four connections after the
// first) are woken first, and then every connection is written once, in
// order, when no helper comes. The marks are gone afterwards.
TEST(Delivery, FewAreWrittenByThePublisherAndManyWakeHelpersFirst) {
  struct Case {
    std::size_t connections;
    std::size_t helpers;
  };
  for (auto [count, helpers] : {Case{1, 0}, Case{8, 0}, Case{9, 2}, Case{12, 2}, Case{13, 3}, Case{32, 7}}) {
    SCOPED_TRACE(count);
    std::vector<Call> calls;
    std::vector<Wakeup> wakes;
    for (std::size_t i = 0; i < count; ++i) {
      wakes.push_back(make_wakeup([&, i] { calls.push_back({i, Delivery::in_progress(), Delivery::waking()}); }));
    }
    Delivery::run(std::move(wakes));
    std::vector<Call> expected;
    for (std::size_t i = 0; i < helpers; ++i) expected.push_back({count - 1 - i, false, true});
    for (std::size_t i = 0; i < count; ++i) expected.push_back({i, true, false});
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(Delivery::in_progress());
    EXPECT_FALSE(Delivery::waking());
  }
}

// A helper woken by a delivery takes the writes that the publisher has not
// reached: here the publisher is held in its first write until the helper
// is done, so the helper writes all the others, each once, and a later
// help() finds nothing.
TEST(Delivery, AWokenHelperSharesTheWrites) {
  constexpr std::size_t kCount = 32;
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::thread::id>> writes;
  std::promise<void> helped;
  auto helper_done = helped.get_future().share();
  std::thread helper;
  std::atomic<bool> helper_started = false;
  const auto publisher = std::this_thread::get_id();
  std::vector<Wakeup> wakes;
  for (std::size_t i = 0; i < kCount; ++i) {
    wakes.push_back(make_wakeup([&, i] {
      if (Delivery::waking()) {
        if (!helper_started.exchange(true)) {
          helper = std::thread([&] {
            Delivery::help();
            helped.set_value();
          });
        }
        return;
      }
      ASSERT_TRUE(Delivery::in_progress());
      {
        std::lock_guard lock(mutex);
        writes.emplace_back(i, std::this_thread::get_id());
      }
      if (std::this_thread::get_id() == publisher) helper_done.wait();
    }));
  }
  Delivery::run(std::move(wakes));
  helper.join();

  ASSERT_EQ(writes.size(), kCount);
  std::vector<int> times(kCount, 0);
  std::size_t by_publisher = 0;
  for (const auto& [index, thread] : writes) {
    ++times[index];
    if (thread == publisher) ++by_publisher;
  }
  EXPECT_EQ(times, std::vector<int>(kCount, 1));
  // None when the helper took every write before the publisher's first.
  EXPECT_LE(by_publisher, 1U);
  Delivery::help();
  EXPECT_EQ(writes.size(), kCount);
  EXPECT_FALSE(Delivery::in_progress());
}

// A wake-up that publishes in turn: the inner delivery decides for its
// own wake-ups, and the outer mark is back for the rest.
TEST(Delivery, ANestedDeliveryRestoresTheOuterMark) {
  std::vector<Call> seen;
  std::vector<Wakeup> outer;
  const std::size_t inner_count = 9;  // two helpers
  outer.push_back(make_wakeup([&] {
    std::vector<Wakeup> inner;
    for (std::size_t i = 0; i < inner_count; ++i) {
      inner.push_back(make_wakeup([&, i] { seen.push_back({i, Delivery::in_progress(), Delivery::waking()}); }));
    }
    Delivery::run(std::move(inner));
    seen.push_back({inner_count, Delivery::in_progress(), Delivery::waking()});
  }));
  Delivery::run(std::move(outer));
  ASSERT_EQ(seen.size(), inner_count + 3);
  EXPECT_EQ(seen[0], (Call{8, false, true}));
  EXPECT_EQ(seen[1], (Call{7, false, true}));
  EXPECT_EQ(seen[2], (Call{0, true, false}));
  EXPECT_EQ(seen.back(), (Call{inner_count, true, false}));
  EXPECT_FALSE(Delivery::in_progress());
  EXPECT_FALSE(Delivery::waking());
}

}  // namespace
}  // namespace orvo::daemon
