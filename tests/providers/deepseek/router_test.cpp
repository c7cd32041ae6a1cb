/*
 * Checks how a router spreads events over subscriptions: a string session id in the payload
 * selects that session's subscribers, and an event without one goes to everybody. Each
 * subscription has a queue of its own, which the tests read directly, with no server involved.
 * Subscribing adds an entry to the router's map and the end of the subscription takes it out, so
 * the counts are read around scopes and moves. Routing may run on one thread while another
 * subscribes.
 */
#include "providers/deepseek/router.hpp"

#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using namespace std::chrono_literals;

// Whether the subscription has nothing waiting.
bool quiet(DeepSeekSubscription& s) { return s.events().size() == 0; }

TEST(DeepSeekRouter, EventsReachTheirSessionOrEveryone) {
  struct Case {
    const char* event;
    bool reaches_s1, reaches_s2;
  };
  // Only a string sessionId selects a session. A number, a null, a payload that is itself a
  // string, or an event that is an array names none and goes to both. "S1" reaches nobody, as ids
  // are compared with case, and an id without subscribers is dropped rather than broadcast.
  const Case cases[] = {
      {R"({"payload": {"sessionId": "s1"}})", true, false},
      {R"({"payload": {"sessionId": "s2", "x": 1}})", false, true},
      {R"({"payload": {"sessionId": 7}})", true, true},
      {R"({"payload": {"sessionId": null}})", true, true},
      {R"({"payload": "s1"})", true, true},
      {R"({"type": "server-request"})", true, true},
      {R"([1, 2])", true, true},
      {R"({"payload": {"sessionId": "S1"}})", false, false},
      {R"({"payload": {"sessionId": "nobody"}})", false, false},
  };
  for (const auto& c : cases) {
    // A new router for each case, so an event left unread by one case cannot count as an arrival
    // in the next.
    auto router = std::make_shared<DeepSeekEventRouter>();
    auto s1 = subscribe_deepseek_events(router, "s1");
    auto s2 = subscribe_deepseek_events(router, "s2");
    route_deepseek_event(*router, parsed(c.event));
    EXPECT_EQ(!quiet(s1), c.reaches_s1) << c.event;
    EXPECT_EQ(!quiet(s2), c.reaches_s2) << c.event;
    if (c.reaches_s1) {
      EXPECT_EQ(*s1.events().try_recv(), parsed(c.event)) << "passed on unchanged";
    }
    EXPECT_EQ(router->session_count(), 2u) << "an unknown session leaves the map as it was";
  }
}

TEST(DeepSeekRouter, TwoSubscribersOfOneSessionGetEveryEventInOrder) {
  auto router = std::make_shared<DeepSeekEventRouter>();
  auto a = subscribe_deepseek_events(router, "s");
  auto b = subscribe_deepseek_events(router, "s");
  // Targeted and broadcast events interleaved.
  for (int i = 0; i < 5; ++i) {
    // Odd numbers are targeted and even ones broadcast: 1 and 3 go by session, 0, 2 and 4 to
    // everyone. Reading back 0 to 4 shows that both ways feed one queue in order.
    auto event = parsed(i % 2 ? R"({"payload": {"sessionId": "s"}})" : "{}");
    event.insert("n", i);
    route_deepseek_event(*router, std::move(event));
  }
  for (auto* s : {&a, &b})
    for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(s->events().try_recv()->find("n")->as_u64(), i);
}

// A run routed at once gives every subscriber what routing the events one
// by one gives it, in the same order, with a single wake-up.
TEST(DeepSeekRouter, ARunReachesEachSubscriberAsSingleEventsWouldWithOneWakeUp) {
  // Subscribers of "s" should get 0, 2 and 4, the one of "t" 1, 2 and 5, and nobody gets 3.
  const char* run[] = {
      R"({"payload": {"sessionId": "s"}, "n": 0})", R"({"payload": {"sessionId": "t"}, "n": 1})", R"({"n": 2})",
      R"({"payload": {"sessionId": "nobody"}, "n": 3})", R"({"payload": {"sessionId": "s"}, "n": 4})",
      R"({"payload": {"sessionId": "t"}, "n": 5})"};
  // The router is declared first because members are initialised in declaration order and the
  // subscriptions below are made from it.
  struct Routed {
    std::shared_ptr<DeepSeekEventRouter> router = std::make_shared<DeepSeekEventRouter>();
    DeepSeekSubscription a = subscribe_deepseek_events(router, "s");
    DeepSeekSubscription b = subscribe_deepseek_events(router, "s");
    DeepSeekSubscription t = subscribe_deepseek_events(router, "t");
  };
  Routed one_by_one, together;
  int wakes[3] = {0, 0, 0};
  // Set before the run is routed, so that a wake-up for any single event in it would be counted.
  together.a.events().set_notify([&] { ++wakes[0]; });
  together.b.events().set_notify([&] { ++wakes[1]; });
  together.t.events().set_notify([&] { ++wakes[2]; });
  std::vector<json::Value> batch;
  for (const char* event : run) {
    route_deepseek_event(*one_by_one.router, parsed(event));
    batch.push_back(parsed(event));
  }
  route_deepseek_events(*together.router, batch);
  // The run is handed over through the reference and the vector comes back empty.
  EXPECT_TRUE(batch.empty());
  // Three events reached this queue, yet its reader is woken once; the same holds for the other
  // two.
  EXPECT_EQ(wakes[0], 1);
  EXPECT_EQ(wakes[1], 1);
  EXPECT_EQ(wakes[2], 1);
  for (auto [expected, got] : {std::pair{&one_by_one.a, &together.a}, std::pair{&one_by_one.b, &together.b},
                               std::pair{&one_by_one.t, &together.t}}) {
    auto want = expected->events().try_recv_batch();
    auto have = got->events().try_recv_batch();
    ASSERT_TRUE(want && have);
    // Without this, two empty batches would compare equal and hide a run that was never delivered.
    EXPECT_FALSE(want->empty());
    EXPECT_EQ(*have, *want);
  }
}

TEST(DeepSeekRouter, ADroppedSubscriptionLeavesTheMapAtOnce) {
  auto router = std::make_shared<DeepSeekEventRouter>();
  auto kept = subscribe_deepseek_events(router, "s");
  {
    auto dropped = subscribe_deepseek_events(router, "s");
    auto alone = subscribe_deepseek_events(router, "t");
    EXPECT_EQ(router->subscriber_count("s"), 2u);
    EXPECT_EQ(router->session_count(), 2u);
  }
  EXPECT_EQ(router->subscriber_count("s"), 1u);
  // Asking about a session that has no entry gives 0 and, as the next count shows, creates none.
  EXPECT_EQ(router->subscriber_count("t"), 0u);
  EXPECT_EQ(router->session_count(), 1u);
  route_deepseek_event(*router, parsed(R"({"payload": {"sessionId": "s"}})"));
  EXPECT_EQ(kept.events().size(), 1u);

  // A moved-from subscription removes nothing; its new owner removes it.
  auto moved = std::move(kept);
  EXPECT_EQ(router->subscriber_count("s"), 1u);
  // Move assignment must first give up what `moved` held: the entry for "s" goes and the one for
  // "u" stays, although the temporary that made it is destroyed.
  moved = subscribe_deepseek_events(router, "u");
  EXPECT_EQ(router->subscriber_count("s"), 0u);
  EXPECT_EQ(router->subscriber_count("u"), 1u);
}

TEST(DeepSeekRouter, ConcurrentRoutingAndSubscribingLoseNothing) {
  auto router = std::make_shared<DeepSeekEventRouter>();
  auto watcher = subscribe_deepseek_events(router, "watch");
  constexpr int kEvents = 2000;
  std::thread feeder([&] {
    for (int i = 0; i < kEvents; ++i) route_deepseek_event(*router, parsed(R"({"payload": {"sessionId": "watch"}})"));
  });
  for (int i = 0; i < 200; ++i) {
    // Lives for one pass only, so entries for seven session names come and go in the map while the
    // feeder is routing through it.
    auto passing = subscribe_deepseek_events(router, "s" + std::to_string(i % 7));
    route_deepseek_event(*router, parsed("{}"));
  }
  feeder.join();
  EXPECT_EQ(router->session_count(), 1u);
  // 2000 events addressed to "watch" plus 200 broadcasts from this thread: 2200, with none lost or
  // doubled.
  EXPECT_EQ(watcher.events().size(), static_cast<std::size_t>(kEvents + 200));
}

}  // namespace
}  // namespace orvo::providers::deepseek
