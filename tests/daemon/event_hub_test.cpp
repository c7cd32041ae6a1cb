/*
 * Checks the hub that numbers the events of each runtime, logs them and sends them to the
 * registered connections, and the cache of answers to requests. A session must be claimed by a
 * runtime before its events count; each published event then gets the next number, goes into a
 * bounded log and is queued for the connections. A connection that registers later is first sent
 * the logged events after its cursor. The tests read the queues directly through channels, with no
 * sockets or threads, so what a call sends can be drained as soon as it returns.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/event_hub.hpp"
#include "json/writer.hpp"
#include "tests/daemon/decode_message.hpp"

namespace orvo::daemon {
namespace {

using protocol::ReplayCursor;

// Gives equal ids for equal numbers, so a test can name a session twice without storing it. Just
// the low byte of the number is used, so numbers must stay below 256 to differ. The 0x40 puts
// version 4 into the id and also keeps it from being nil for 0.
Uuid numbered_id(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[6] = 0x40;
  return Uuid(bytes);
}

// Everything queued on a receiver so far.
std::vector<ServerMessage> drain(OutboundReceiver& rx) {
  // Reading empties the queue, so a second drain shows only what has come since.
  std::vector<ServerMessage> out;
  while (auto message = rx.try_recv()) out.push_back(wire::decode_message(*message));
  return out;
}

// The (session, sequence) of each event message, in queue order.
std::vector<std::pair<Uuid, std::uint64_t>> events_of(const std::vector<ServerMessage>& messages) {
  std::vector<std::pair<Uuid, std::uint64_t>> out;
  for (const auto& m : messages) {
    if (auto* e = std::get_if<EventMessage>(&m)) out.emplace_back(e->session_id, e->sequence);
  }
  return out;
}

// The session must already be claimed by this runtime, or the first publish fails. A failed ASSERT
// leaves this helper but not the test that called it.
void publish(EventHub& hub, const RuntimeKey& key, int count) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(hub.publish_event(key, "textDelta", std::to_string(i)));
}

TEST(EventHub, ConnectionIdsCountUpAndUnregisterRemoves) {
  EventHub hub;
  // Character 14 of a UUID's text is its version digit.
  EXPECT_EQ(hub.epoch().to_string()[14], '4');
  EXPECT_NE(EventHub().epoch(), hub.epoch());
  auto [tx, rx] = channel<MessageText>();
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 0u);
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 1u);
  hub.unregister_connection(0);
  // Removing an id that is already gone changes nothing.
  hub.unregister_connection(0);
  EXPECT_EQ(hub.connection_count(), 1u);
  // Ids are not used again: 0 is free by now, yet the next one is 2.
  EXPECT_EQ(hub.register_connection_with_replay({}, tx), 2u);
}

// A cursor counts only if session, runtime and epoch all match; otherwise the whole log is sent.
// Sequences of another epoch or runtime come from a different numbering, and skipping by them
// would lose events.
TEST(EventHub, ReplayFollowsTheFirstMatchingCursorOfThisEpoch) {
  EventHub hub;
  const RuntimeKey a{numbered_id(1), numbered_id(2)}, b{numbered_id(3), numbered_id(4)};
  hub.claim_session(a.session_id, a.runtime_id);
  hub.claim_session(b.session_id, b.runtime_id);
  publish(hub, a, 5);
  publish(hub, b, 2);
  const Uuid epoch = hub.epoch();
  const Uuid other_epoch = numbered_id(99);

  struct Case {
    const char* name;
    std::vector<ReplayCursor> cursors;
    std::vector<std::uint64_t> a_sequences;
    std::vector<std::uint64_t> b_sequences;
  };
  // The first session has events 1 to 5, so a cursor at 3 leaves 4 and 5. A cursor past the end, 9
  // where the newest is 2, leaves nothing. In the row with three cursors the first has the wrong
  // epoch and is passed over, the next at 4 leaves 5, and the one at 1 is no longer looked at.
  const Case cases[] = {
      {"no cursors", {}, {1, 2, 3, 4, 5}, {1, 2}},
      {"cursor at 3", {{a.session_id, a.runtime_id, epoch, 3}}, {4, 5}, {1, 2}},
      {"other epoch", {{a.session_id, a.runtime_id, other_epoch, 3}}, {1, 2, 3, 4, 5}, {1, 2}},
      {"at the newest", {{a.session_id, a.runtime_id, epoch, 5}, {b.session_id, b.runtime_id, epoch, 9}}, {}, {}},
      {"first of two decides",
       {{a.session_id, a.runtime_id, other_epoch, 0}, {a.session_id, a.runtime_id, epoch, 4},
        {a.session_id, a.runtime_id, epoch, 1}},
       {5},
       {1, 2}},
      {"other runtime of the session", {{a.session_id, numbered_id(77), epoch, 4}}, {1, 2, 3, 4, 5}, {1, 2}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = channel<MessageText>();
    // The replay is queued during registration, so it can be drained right away.
    hub.register_connection_with_replay(c.cursors, tx);
    std::vector<std::uint64_t> got_a, got_b;
    for (auto [session, sequence] : events_of(drain(rx))) {
      (session == a.session_id ? got_a : got_b).push_back(sequence);
    }
    EXPECT_EQ(got_a, c.a_sequences) << c.name;
    EXPECT_EQ(got_b, c.b_sequences) << c.name;
  }
}

TEST(EventHub, EventsAreNumberedLoggedAndCapped) {
  EventHub hub;
  const RuntimeKey key{numbered_id(1), numbered_id(2)};
  // Nobody owns the session yet: dropped without a number.
  EXPECT_FALSE(hub.publish_event(key, "x", nullptr));
  hub.claim_session(key.session_id, key.runtime_id);
  auto [tx, rx] = channel<MessageText>();
  hub.register_connection_with_replay({}, tx);
  EXPECT_EQ(hub.publish_event(key, "turnStarted", nullptr), 1u);
  auto live = drain(rx);
  ASSERT_EQ(live.size(), 1u);
  const auto& event = std::get<EventMessage>(live[0]);
  EXPECT_EQ(event.epoch, hub.epoch());
  EXPECT_EQ(event.runtime_id, key.runtime_id);
  EXPECT_EQ(event.kind, "turnStarted");

  // One event came before, so the last number is 4097. The log holds 4096, which pushes out number
  // 1 and leaves 2 at the front; the numbering itself is not affected by the cap.
  publish(hub, key, RuntimeEventLog::kCapacity);  // 4097 in all
  auto state = hub.lock();
  const auto& log = state->logs.at(key).events();
  EXPECT_EQ(log.size(), RuntimeEventLog::kCapacity);
  EXPECT_EQ(log.front().sequence, 2u);
  EXPECT_EQ(log.back().sequence, 4097u);
}

// A batch must look to a client like the same events published one by one, but cost a single
// wake-up.
TEST(EventHub, ABatchIsNumberedAsSingleEventsAndWakesOnce) {
  EventHub hub;
  const RuntimeKey key{numbered_id(1), numbered_id(2)};
  // The payloads are JSON text already, which is why the string values carry their own quotes.
  const std::vector<protocol::WireEvent> batch{{"turnStarted", "null"}, {"textDelta", "\"a\""}, {"textDelta", "\"b\""}};
  EXPECT_EQ(hub.publish_events(key, batch), 0u);  // not owned: dropped whole
  hub.claim_session(key.session_id, key.runtime_id);
  auto [tx, rx] = channel<MessageText>();
  // A connection that takes everything at each wake-up, as a fast one does.
  int wakes = 0;
  std::vector<ServerMessage> live;
  rx.set_notify([&, &rx = rx] {
    ++wakes;
    for (auto& message : drain(rx)) live.push_back(std::move(message));
  });
  hub.register_connection_with_replay({}, tx);
  // Uses up number 1, so that the batch has to continue the numbering and not start it.
  publish(hub, key, 1);
  // Forgets the wake-up and the message of that first event, so that what follows counts the batch
  // alone.
  wakes = 0;
  live.clear();

  // The result is the number of events, not the last sequence, which is 4 here. As the receiver
  // empties its queue at each wake-up, three separate wake-ups would show as 3 below.
  EXPECT_EQ(hub.publish_events(key, batch), 3u);
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(live.size(), 3u);
  for (std::size_t i = 0; i < live.size(); ++i) {
    const auto& event = std::get<EventMessage>(live[i]);
    EXPECT_EQ(event.sequence, i + 2);
    EXPECT_EQ(event.kind, batch[i].kind);
    EXPECT_EQ(json::to_string(event.payload), batch[i].payload);
  }
  EXPECT_EQ(hub.publish_event(key, "textDelta", "c"), 5u);
  EXPECT_EQ(hub.lock()->logs.at(key).events().size(), 5u);
}

// One runtime at a time owns a session, and what the others publish is dropped.
TEST(EventHub, ClaimsAndReleasesDecideWhoseEventsCount) {
  EventHub hub;
  const Uuid session = numbered_id(1), old_runtime = numbered_id(2), new_runtime = numbered_id(3);
  hub.claim_session(session, old_runtime);
  publish(hub, {session, old_runtime}, 3);
  publish(hub, {numbered_id(9), numbered_id(9)}, 0);

  // A new claim drops the older runtime's log and silences it.
  hub.claim_session(session, new_runtime);
  EXPECT_FALSE(hub.publish_event({session, old_runtime}, "x", nullptr));
  // The numbering belongs to the runtime and not to the session: the older one had reached 3, the
  // new one starts at 1.
  EXPECT_EQ(hub.publish_event({session, new_runtime}, "x", nullptr), 1u);
  EXPECT_FALSE(hub.lock()->logs.contains({session, old_runtime}));

  // A release by a runtime that does not own the session changes nothing.
  hub.release_session(session, old_runtime, true);
  EXPECT_EQ(hub.lock()->owners.at(session), new_runtime);
  EXPECT_TRUE(hub.lock()->logs.contains({session, new_runtime}));
  hub.release_session(session, new_runtime, true);
  EXPECT_FALSE(hub.lock()->owners.contains(session));
  EXPECT_FALSE(hub.lock()->logs.contains({session, new_runtime}));
  // The counter goes together with the owner and the log.
  EXPECT_FALSE(hub.lock()->sequences.contains({session, new_runtime}));

  // Without the flag it happens whoever owns the session.
  hub.claim_session(session, new_runtime);
  publish(hub, {session, new_runtime}, 1);
  // The runtime named here is not the owner, yet the session is released and the owner's log goes
  // too.
  hub.release_session(session, old_runtime, false);
  EXPECT_FALSE(hub.lock()->owners.contains(session));
  EXPECT_TRUE(hub.lock()->logs.empty());
}

TEST(EventHub, BroadcastDropsDeadConnectionsAndReachesTheRest) {
  EventHub hub;
  auto [tx0, rx0] = channel<MessageText>();
  auto [tx2, rx2] = channel<MessageText>();
  hub.register_connection_with_replay({}, tx0);
  {
    // This receiver is destroyed at the end of the block while the hub still has the connection
    // registered, which is how a dead connection looks to it.
    auto [tx1, rx1] = channel<MessageText>();
    hub.register_connection_with_replay({}, tx1);
  }
  hub.register_connection_with_replay({}, tx2);
  {
    auto state = hub.lock();
    // The argument is the connection to leave out. The first broadcast is revision 1 and skips
    // connection 2, the next is revision 2 and skips connection 0, so each living connection gets
    // exactly one message. Connection 1 is removed along the way, which leaves two.
    state->broadcast_task_state_changed(2);
    state->broadcast_task_state_changed(0);
    EXPECT_EQ(state->connections.size(), 2u);
    EXPECT_EQ(state->revision, 2u);
  }
  auto got0 = drain(rx0), got2 = drain(rx2);
  ASSERT_EQ(got0.size(), 1u);
  EXPECT_EQ(std::get<TaskStateChangedMessage>(got0[0]).revision, 1u);
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(std::get<TaskStateChangedMessage>(got2[0]).revision, 2u);
}

// Texts of 100 bytes are small enough for a full cache to reach the bound on number before the
// bound on bytes.
constexpr std::size_t kMiB = std::size_t{1} << 20, kSmall = 100;

// The kept answers, bounded by number and by the bytes their texts hold:
// each row stores texts under ids (0: a fresh id each time) into an empty
// cache, then names the ids still answered, each with its newest text.
TEST(ResponseCache, KeepsTheNewestWithinItsCountAndByteBounds) {
  struct Store {
    int id;
    std::size_t bytes;
    std::size_t capacity = 0;  // reserved beyond `bytes` when larger
  };
  auto fresh = [](std::size_t n) { return std::vector<Store>(n, Store{0, kSmall}); };
  auto join = [](std::vector<Store> head, const std::vector<Store>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    std::vector<Store> stores;
    std::vector<int> kept;
    std::vector<int> dropped;
    // Counts entries and not ids: an id stored twice has two entries until the older one is
    // dropped.
    std::size_t entries;
  };
  const std::size_t n = ResponseCache::kCapacity;
  // In the first four rows id 1 is stored before and after id 2. One store too many drops the
  // older entry of 1, which is still found through its newer one; the second drops 2, the third
  // the newer entry of 1. For bytes, three texts of 20 MiB fit and a fourth pushes out the first.
  // Storing id 1 again with 40 MiB releases its older 40, so 40 and 20 remain and both ids stay.
  const std::vector<Case> cases = {
      {"a full cache keeps an id stored twice", join({{1, kSmall}, {2, kSmall}, {1, kSmall}}, fresh(n - 3)), {1, 2},
       {}, n},
      {"the next one drops the oldest, the id's older entry",
       join({{1, kSmall}, {2, kSmall}, {1, kSmall}}, fresh(n - 2)), {1, 2}, {}, n},
      {"then the oldest answer still kept", join({{1, kSmall}, {2, kSmall}, {1, kSmall}}, fresh(n - 1)), {1}, {2},
       n},
      {"then the newest entry of the id", join({{1, kSmall}, {2, kSmall}, {1, kSmall}}, fresh(n)), {}, {1, 2}, n},
      {"past the byte budget the oldest go first",
       {{1, 20 * kMiB}, {2, 20 * kMiB}, {3, 20 * kMiB}, {4, 20 * kMiB}}, {2, 3, 4}, {1}, 3},
      {"the newest is kept alone when it is larger than the budget", {{1, kMiB}, {2, kSmall}, {3, 70 * kMiB}}, {3},
       {1, 2}, 1},
      {"and goes when the next answer comes", {{1, 70 * kMiB}, {2, kSmall}}, {2}, {1}, 1},
      {"an id stored again no longer holds its older text", {{1, 40 * kMiB}, {2, 20 * kMiB}, {1, 40 * kMiB}}, {1, 2},
       {}, 3},
      {"a text counts with what its buffer holds, not its length",
       {{1, kSmall, 40 * kMiB}, {2, kSmall, 40 * kMiB}}, {2}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseCache cache;
    std::map<int, Uuid> ids;
    std::map<int, MessageText> newest;
    for (const auto& store : c.stores) {
      std::string text;
      // Reserving first makes the buffer larger than the text, which the last row needs: 100 bytes
      // of text in 40 MiB of memory.
      text.reserve(std::max(store.bytes, store.capacity));
      text.assign(store.bytes, 'x');
      auto shared = std::make_shared<const std::string>(std::move(text));
      // The first use of a number creates its id and later uses find the same one, while 0 gets a
      // new id that is not looked up afterwards.
      const Uuid id = store.id == 0 ? Uuid::new_v4() : ids.try_emplace(store.id, Uuid::new_v4()).first->second;
      if (store.id != 0) newest[store.id] = shared;
      (void)cache.store(id, shared);
      // A single entry may exceed the budget, since the newest answer is kept whatever its size.
      if (cache.size() > 1) {
        EXPECT_LE(cache.bytes(), ResponseCache::kByteBudget);
      }
    }
    // Compares the shared pointers, so it must be the very text stored last and not just an equal
    // one.
    for (int id : c.kept) EXPECT_EQ(cache.find(ids.at(id)), newest.at(id)) << id;
    for (int id : c.dropped) EXPECT_EQ(cache.find(ids.at(id)), nullptr) << id;
    EXPECT_EQ(cache.size(), c.entries);
  }
}

// A request that already has an answer gets that answer again and not the new error. Otherwise the
// error is sent and also cached, so asking again gives the same result. A nil id is neither
// answered nor stored, which leaves two messages for three calls.
TEST(AnswerRequestWithError, PrefersTheCachedOutcomeAndIgnoresNilIds) {
  EventHub hub;
  auto [tx, rx] = channel<MessageText>();
  const Uuid cached = Uuid::new_v4(), fresh = Uuid::new_v4();
  hub.cache_response(cached, ResponseOutcome::ok(AckPayload{}));
  answer_request_with_error(cached, tx, hub, "could not start daemon request worker: boom");
  answer_request_with_error(fresh, tx, hub, "could not start runtime worker: boom");
  answer_request_with_error(Uuid(), tx, hub, "nothing");
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<ResponseMessage>(got[0]).outcome, ResponseOutcome::ok(AckPayload{}));
  EXPECT_EQ(std::get<ResponseMessage>(got[1]).outcome, ResponseOutcome::error("could not start runtime worker: boom"));
  EXPECT_EQ(wire::response_outcome(hub.find_cached_response(cached)), ResponseOutcome::ok(AckPayload{}));
  EXPECT_EQ(wire::response_outcome(hub.find_cached_response(fresh)),
            ResponseOutcome::error("could not start runtime worker: boom"));
  EXPECT_EQ(hub.find_cached_response(Uuid()), nullptr);
}

// The queue's byte bound must not cut off a replay, or a client would miss events that are still
// in the log.
TEST(EventHub, AReplayLongerThanTheQueueBoundIsDeliveredWhole) {
  EventHub hub;
  const RuntimeKey a{numbered_id(1), numbered_id(2)}, b{numbered_id(3), numbered_id(4)};
  // A full log of these payloads comes to about the whole bound, so the two logs together are
  // about twice what the queue normally allows.
  const std::string big(kOutboundQueueBytes / RuntimeEventLog::kCapacity, 'x');
  for (const auto& key : {a, b}) {
    hub.claim_session(key.session_id, key.runtime_id);
    for (std::size_t i = 0; i < RuntimeEventLog::kCapacity; ++i) ASSERT_TRUE(hub.publish_event(key, "textDelta", big));
  }
  auto [tx, rx] = make_outbound_queue();
  hub.register_connection_with_replay({}, tx);
  // Live events still fit beside it.
  ASSERT_TRUE(hub.publish_event(a, "textDelta", "live"));
  auto batch = rx.try_recv_batch();
  ASSERT_TRUE(batch);
  // Two full logs of 4096 events and the live one make 8193.
  EXPECT_EQ(batch->size(), 2 * RuntimeEventLog::kCapacity + 1);
}

}  // namespace
}  // namespace orvo::daemon
