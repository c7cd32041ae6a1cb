#include "daemon/delivery.hpp"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

Wakeup make_wakeup(std::function<void()> body) {
  return std::make_shared<const std::function<void()>>(std::move(body));
}

// Every wake-up runs once, in order; they write directly (in_progress)
// only for a few connections and are marked as waking (waking) for more, and
// the marks are gone afterwards, also after a delivery that a wake-up
// started itself.
TEST(Delivery, FewConnectionsAreWrittenDirectlyAndManyWoken) {
  for (std::size_t count : {std::size_t{1}, Delivery::kDirectAtMost, Delivery::kDirectAtMost + 1, std::size_t{32}}) {
    SCOPED_TRACE(count);
    std::vector<std::size_t> ran;
    std::vector<bool> direct, waking;
    std::vector<Wakeup> wakes;
    for (std::size_t i = 0; i < count; ++i) {
      wakes.push_back(make_wakeup([&, i] {
        ran.push_back(i);
        direct.push_back(Delivery::in_progress());
        waking.push_back(Delivery::waking());
      }));
    }
    Delivery::run(std::move(wakes));
    ASSERT_EQ(ran.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(ran[i], i);
      EXPECT_EQ(direct[i], count <= Delivery::kDirectAtMost);
      EXPECT_EQ(waking[i], count > Delivery::kDirectAtMost);
    }
    EXPECT_FALSE(Delivery::in_progress());
    EXPECT_FALSE(Delivery::waking());
  }

  // A wake-up that publishes in turn: the inner delivery decides for its
  // own wake-ups, and the outer mark is back for the rest.
  std::vector<bool> seen, seen_waking;
  std::vector<Wakeup> outer;
  outer.push_back(make_wakeup([&] {
    std::vector<Wakeup> inner;
    for (std::size_t i = 0; i <= Delivery::kDirectAtMost; ++i) {
      inner.push_back(make_wakeup([&] {
        seen.push_back(Delivery::in_progress());
        seen_waking.push_back(Delivery::waking());
      }));
    }
    Delivery::run(std::move(inner));
    seen.push_back(Delivery::in_progress());
    seen_waking.push_back(Delivery::waking());
  }));
  Delivery::run(std::move(outer));
  ASSERT_EQ(seen.size(), Delivery::kDirectAtMost + 2);
  EXPECT_FALSE(seen.front());
  EXPECT_TRUE(seen.back());
  EXPECT_TRUE(seen_waking.front());
  EXPECT_FALSE(seen_waking.back());
  EXPECT_FALSE(Delivery::in_progress());
  EXPECT_FALSE(Delivery::waking());
}

}  // namespace
}  // namespace orvo::daemon
