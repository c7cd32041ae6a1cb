// The server's routing, response cache and event hub over real WebSocket
// connections: the real accept loop and connection threads of orvo_server,
// in this process, with a test handler standing in for the daemon core.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/event_hub.hpp"
#include "json/text_reader.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/test_handler.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
using testing::InProcessServer;
using testing::TestHandler;

const std::string kStart =
    R"({"type":"start","options":{"provider":"codex","binary":"/usr/bin/codex","cwd":"/w","mode":"auto",)"
    R"("interactionMode":"build","computerUseEnabled":false}})";

std::string prompt(std::string_view text) { return R"({"type":"prompt","prompt":")" + std::string(text) + R"("})"; }

struct Cursor {
  std::string session_id, runtime_id, epoch;
  std::uint64_t sequence = 0;
};

using Message = JsonMessage;

// A client past its hello.
class Client {
 public:
  static std::unique_ptr<Client> open(const InProcessServer& server, const std::vector<Cursor>& resume_from = {}) {
    auto ws = WsClient::connect(server.host(), server.port());
    if (!ws) return nullptr;
    std::string cursors;
    for (const auto& c : resume_from) {
      if (!cursors.empty()) cursors += ",";
      cursors += R"({"sessionId":")" + c.session_id + R"(","runtimeId":")" + c.runtime_id + R"(","epoch":")" +
                 c.epoch + R"(","sequence":)" + std::to_string(c.sequence) + "}";
    }
    ws->send_text(R"({"type":"hello","protocolVersion":4,"token":")" + std::string(kTestToken) +
                  R"(","clientId":")" + new_uuid() + R"(","resumeFrom":[)" + cursors + "]}");
    if (!ws->read().is_text(kDaemonHello)) return nullptr;
    return std::unique_ptr<Client>(new Client(std::move(ws)));
  }

  void request(std::string_view request_id, std::string_view session, std::string_view runtime,
               std::string_view command) {
    ws_->send_text(R"({"type":"request","requestId":")" + std::string(request_id) + R"(","sessionId":")" +
                   std::string(session) + R"(","runtimeId":")" + std::string(runtime) + R"(","command":)" +
                   std::string(command) + "}");
  }

  std::optional<Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return read_json_message(*ws_, timeout);
  }

  // Reads until the response to `request_id`; events met on the way are kept.
  std::optional<Message> response(std::string_view request_id) {
    while (auto message = next()) {
      if (message->type() == "response" && message->field("requestId") == request_id) return message;
      if (message->is_event()) events.push_back(std::move(*message));
    }
    return std::nullopt;
  }

  // A round trip: once it is answered the client is registered in the hub.
  void sync() { ASSERT_TRUE(response(send_ack())); }
  std::string send_ack() {
    auto id = new_uuid();
    request(id, new_uuid(), new_uuid(), R"({"type":"loadComposerDrafts"})");
    return id;
  }

  // Reads events (kept ones first) until `count` have arrived.
  std::vector<Message> take_events(std::size_t count) {
    while (events.size() < count) {
      auto message = next();
      if (!message) break;
      if (message->is_event()) events.push_back(std::move(*message));
    }
    std::vector<Message> taken(events.begin(), events.begin() + std::min(count, events.size()));
    events.erase(events.begin(), events.begin() + taken.size());
    return taken;
  }

  WsClient& ws() { return *ws_; }
  std::vector<Message> events;

 private:
  explicit Client(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {}
  std::unique_ptr<WsClient> ws_;
};

std::vector<std::uint64_t> sequences(const std::vector<Message>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence());
  return out;
}

TEST(Hub, RepeatedRequestIdsAreAnsweredOnceAndNilIdsNotAtAll) {
  auto handler = std::make_shared<TestHandler>();
  InProcessServer server(handler, std::string(kTestToken));
  auto first = Client::open(server);
  auto second = Client::open(server);
  ASSERT_TRUE(first && second);

  const std::string id = new_uuid(), session = new_uuid();
  first->request(id, session, new_uuid(), prompt("fail:no such task"));
  auto answer = first->response(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, R"({"type":"response","requestId":")" + id +
                              R"(","outcome":{"status":"error","error":{"message":"no such task"}}})");
  // Again, on another connection and with another command.
  second->request(id, new_uuid(), new_uuid(), R"({"type":"loadComposerDrafts"})");
  auto again = second->response(id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, answer->text);
  EXPECT_EQ(handler->count("prompt"), 1u);
  EXPECT_EQ(handler->count("loadComposerDrafts"), 0u);

  // Commands of one session are answered in order, so an answer to the nil
  // id would come before the next one.
  const std::string after = new_uuid();
  first->request("00000000-0000-0000-0000-000000000000", session, new_uuid(), prompt("nil"));
  first->request(after, session, new_uuid(), prompt("after"));
  auto next = first->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->field("requestId"), after);
  EXPECT_EQ(handler->count("prompt"), 3u);
}

TEST(Hub, EventsAreNumberedForEveryClientAndReplayedFromACursor) {
  auto handler = std::make_shared<TestHandler>(TestHandler::Options{.events_per_start = 5});
  InProcessServer server(handler, std::string(kTestToken));
  auto starter = Client::open(server);
  auto watcher = Client::open(server);
  ASSERT_TRUE(starter && watcher);
  watcher->sync();

  const std::string session = new_uuid(), runtime = new_uuid(), start_id = new_uuid();
  starter->request(start_id, session, runtime, kStart);
  auto started = starter->response(start_id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->text, R"({"type":"response","requestId":")" + start_id +
                               R"(","outcome":{"status":"ok","payload":{"type":"started","supportsSteer":true}}})");
  const std::vector<std::uint64_t> one_to_five = {1, 2, 3, 4, 5};
  auto seen = watcher->take_events(5);
  EXPECT_EQ(sequences(starter->take_events(5)), one_to_five);
  EXPECT_EQ(sequences(seen), one_to_five);
  ASSERT_EQ(seen.size(), 5u);
  const std::string epoch = seen[0].field("epoch");
  EXPECT_EQ(seen[0].field("sessionId"), session);
  EXPECT_EQ(seen[0].field("runtimeId"), runtime);
  EXPECT_EQ(seen[4].text, R"({"type":"event","sessionId":")" + session + R"(","runtimeId":")" + runtime +
                              R"(","epoch":")" + epoch + R"(","sequence":5,"event":{"kind":"textDelta","payload":"5"}})");

  auto resumed = Client::open(server, {{session, runtime, epoch, 3}});
  auto other_run = Client::open(server, {{session, runtime, new_uuid(), 3}});
  ASSERT_TRUE(resumed && other_run);
  // Both replays are queued before the clients can send anything.
  resumed->sync();
  other_run->sync();
  EXPECT_EQ(sequences(resumed->events), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(sequences(other_run->events), one_to_five);

  // The next event is live, after the replay, for every client.
  const std::string emit_id = new_uuid();
  starter->request(emit_id, session, runtime, prompt("emit:1"));
  for (auto* client : {resumed.get(), other_run.get(), watcher.get(), starter.get()}) {
    client->events.clear();
    auto live = client->take_events(1);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].sequence(), 6u);
  }
}

// Events are written to idle sockets by the publishing threads, small
// ones copied behind their frame headers and large ones from their shared
// text: every length form of a frame, on both sides of the copy limit,
// arrives whole and in order at every client.
TEST(Hub, EventsOfEveryFrameLengthArriveWholeAndInOrder) {
  constexpr std::size_t kEvents = 40;
  // Payload bytes; the event's envelope adds about 200.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{16'000}, std::size_t{16'400}, std::size_t{65'300},
                            std::size_t{65'400}, std::size_t{300'000}}) {
    SCOPED_TRACE(bytes);
    auto handler = std::make_shared<TestHandler>(TestHandler::Options{.event_text_bytes = bytes});
    InProcessServer server(handler, std::string(kTestToken));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(Client::open(server));
      ASSERT_TRUE(clients.back());
      clients.back()->sync();
    }
    const std::string session = new_uuid(), runtime = new_uuid(), start_id = new_uuid();
    clients[0]->request(start_id, session, runtime, kStart);
    ASSERT_TRUE(clients[0]->response(start_id));
    const Uuid id = *Uuid::parse(session);
    // Some one at a time, the rest in runs that queue behind each other.
    for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(handler->emit(id, 1));
    ASSERT_TRUE(handler->emit(id, kEvents - 10));
    for (auto& client : clients) {
      auto events = client->take_events(kEvents);
      ASSERT_EQ(events.size(), kEvents);
      for (std::size_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(events[i].sequence(), i + 1);
        std::string expected = std::to_string(i + 1);
        if (expected.size() < bytes) expected.resize(bytes, '.');
        const auto* payload = events[i].value.find("event")->find("payload");
        ASSERT_TRUE(payload != nullptr && payload->is_string());
        ASSERT_EQ(payload->as_string(), expected);
      }
    }
  }
}

TEST(Hub, OneSessionsPromptsRunInTurnWhileOtherWorkRunsBeside) {
  auto handler = std::make_shared<TestHandler>();
  InProcessServer server(handler, std::string(kTestToken));
  auto one = Client::open(server);
  auto two = Client::open(server);
  ASSERT_TRUE(one && two);

  const std::string session = new_uuid(), other_session = new_uuid();
  const std::string slow = new_uuid(), queued = new_uuid(), goal = new_uuid(), elsewhere = new_uuid();
  one->request(slow, session, new_uuid(), prompt("hold:slow"));
  ASSERT_TRUE(handler->wait_for([](const auto& journal) {
    for (const auto& e : journal) {
      if (e.text == "hold:slow") return true;
    }
    return false;
  }));
  two->request(queued, session, new_uuid(), prompt("queued"));
  one->request(goal, session, new_uuid(), R"({"type":"goal","operation":{"kind":"refresh"}})");
  one->request(elsewhere, other_session, new_uuid(), prompt("elsewhere"));

  // Answered while the first prompt still holds the session.
  std::set<std::string> answered;
  while (answered.size() < 2) {
    auto message = one->next();
    ASSERT_TRUE(message);
    answered.insert(message->field("requestId"));
  }
  EXPECT_EQ(answered, (std::set<std::string>{goal, elsewhere}));
  for (const auto& e : handler->journal()) EXPECT_NE(e.text, "queued") << "ran beside the first prompt";

  handler->open_gate("slow");
  ASSERT_TRUE(one->response(slow));
  ASSERT_TRUE(two->response(queued));
  std::vector<std::string> order;
  for (const auto& e : handler->journal()) {
    if (e.session_id == *Uuid::parse(session) && e.tag == "prompt") {
      order.push_back(e.text + (e.finished ? " ended" : " began"));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hold:slow began", "hold:slow ended", "queued began", "queued ended"}));
}

// One client takes every event at full speed while another reconnects again
// and again with its cursor. The emitter runs throughout, never more than a
// window ahead of the steady client, so events keep being appended while
// connections register. It also stays well within the replay log of the
// reconnecting client's cursor: events that fell out of the log are, by
// design, not replayed.
TEST(Hub, ReplayUnderLoadLosesAndRepeatsNothing) {
  constexpr std::size_t kRounds = 40, kPerRound = 20, kLive = 5, kWindow = 64;
  // How far the emitter may run ahead of the last reconnection: each round
  // replays up to this many events, which under the sanitizers costs minutes.
  constexpr std::size_t kLogSlack = test_support::kMemoryBoundsHold ? 2048 : 512;
  auto handler = std::make_shared<TestHandler>();
  InProcessServer server(handler, std::string(kTestToken));
  auto steady = Client::open(server);
  ASSERT_TRUE(steady);
  const std::string session = new_uuid(), runtime = new_uuid(), start_id = new_uuid();
  steady->request(start_id, session, runtime, kStart);
  ASSERT_TRUE(steady->response(start_id));

  std::mutex mutex;
  std::condition_variable progress;
  std::size_t emitted = 0, received = 0, reconnect_cursor = 0;  // guarded by `mutex`
  bool done = false;
  bool steady_in_order = true;

  std::thread steady_reader([&] {
    for (std::uint64_t expected = 1;; ++expected) {
      {
        // Read only what has been emitted, so that the end of the run never
        // leaves this thread waiting for an event that will not come.
        std::unique_lock lock(mutex);
        progress.wait(lock, [&] { return done || received < emitted; });
        if (received == emitted) return;
      }
      auto events = steady->take_events(1);
      if (events.size() != 1 || events[0].sequence() != expected) {
        steady_in_order = false;
        std::lock_guard lock(mutex);
        done = true;
        progress.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      received = expected;
      progress.notify_all();
    }
  });
  std::thread emitter([&] {
    const Uuid id = *Uuid::parse(session);
    while (true) {
      {
        std::unique_lock lock(mutex);
        progress.wait(lock, [&] {
          return done || (emitted < received + kWindow && emitted < reconnect_cursor + kLogSlack);
        });
        if (done) return;
        ++emitted;
      }
      handler->emit(id, 1);
      progress.notify_all();
    }
  });

  auto stop = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    progress.notify_all();
    if (emitter.joinable()) emitter.join();
    if (steady_reader.joinable()) steady_reader.join();
  };
  // Also when an assertion leaves the test early.
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } stop_at_exit{stop};

  std::optional<Cursor> cursor;
  std::uint64_t last = 0;
  for (std::size_t round = 1; round <= kRounds && steady_in_order; ++round) {
    auto client = cursor ? Client::open(server, {*cursor}) : Client::open(server);
    ASSERT_TRUE(client);
    // Registered once this is answered: from here on events come live. It
    // reads past the emitter's count, so that a gap between replayed and
    // live events would show, and its cursor never falls out of the log.
    client->sync();
    std::uint64_t target = last + kPerRound;
    {
      std::lock_guard lock(mutex);
      target = std::max<std::uint64_t>(target, emitted + kLive);
    }
    while (last < target) {
      auto events = client->take_events(1);
      ASSERT_EQ(events.size(), 1u);
      ASSERT_EQ(events[0].sequence(), last + 1) << "round " << round;
      if (!cursor) cursor = Cursor{session, runtime, events[0].field("epoch"), 0};
      last = events[0].sequence();
      {
        std::lock_guard lock(mutex);
        reconnect_cursor = last;
      }
      progress.notify_all();
    }
    cursor->sequence = last;
    client->ws().close();
  }
  stop();
  EXPECT_TRUE(steady_in_order);
  EXPECT_EQ(received, emitted);
  EXPECT_GE(emitted, kRounds * kPerRound);
}


using test_support::kUnderAddressSanitizer;
// the sanitizers' own memory hides ours
constexpr bool kMeasureMemory = test_support::kMemoryBoundsHold;


TEST(Hub, ASlowReaderIsDroppedAndCatchesUpByReplay) {
  // About 100 MiB in all, well past the outbound queue's limit. The plain
  // build sends many small events, as agents do, and measures memory; the
  // sanitizer builds send fewer, larger ones, since there each event's cost,
  // not its size, takes the time.
  constexpr std::size_t kEventBytes = kMeasureMemory ? 1024 : 4096;
  constexpr std::size_t kEvents = 100 * 1024 * 1024 / kEventBytes / 1000 * 1000, kChunk = kEvents / 100;
  auto handler = std::make_shared<TestHandler>(TestHandler::Options{.event_text_bytes = kEventBytes});
  InProcessServer server(handler, std::string(kTestToken));
  auto fast = Client::open(server);
  ASSERT_TRUE(fast);
  const std::string session = new_uuid(), runtime = new_uuid(), start_id = new_uuid();
  fast->request(start_id, session, runtime, kStart);
  ASSERT_TRUE(fast->response(start_id));

  RawWsClient slow(server.host(), server.port());
  ASSERT_TRUE(slow.upgraded());
  ASSERT_TRUE(slow.send_text(hello_json()));
  ASSERT_EQ(slow.read_texts(1, 10s).size(), 1u);  // the hello; nothing more is read for now

  const std::size_t before = resident_bytes(getpid());
  std::size_t peak = before;
  std::atomic<std::uint64_t> fast_seen = 0;
  bool fast_in_order = true;
  std::thread reader([&] {
    for (std::uint64_t expected = 1; expected <= kEvents; ++expected) {
      auto events = fast->take_events(1);
      if (events.size() != 1 || events[0].sequence() != expected) {
        fast_in_order = false;
        return;
      }
      fast_seen = expected;
    }
  });
  const Uuid id = *Uuid::parse(session);
  for (std::size_t sent = 0; sent < kEvents && fast_in_order; sent += kChunk) {
    ASSERT_TRUE(handler->emit(id, kChunk));
    // The fast client keeps pace: the slow one must never hold it back.
    const auto deadline = Clock::now() + 10s;
    while (fast_seen + 4 * kChunk < sent && Clock::now() < deadline) {
      peak = std::max(peak, resident_bytes(getpid()));
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_LT(Clock::now(), deadline) << "the fast client stalled at " << fast_seen;
    peak = std::max(peak, resident_bytes(getpid()));
  }
  reader.join();
  ASSERT_TRUE(fast_in_order);
  if (kMeasureMemory) {
    EXPECT_LE(peak - before, daemon::kOutboundQueueBytes + 20 * 1024 * 1024) << "peak growth in bytes";
  }

  // What reached the slow client before it was dropped: a prefix, then the
  // end of the stream.
  auto got = slow.read_texts(kEvents, 10s);
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), kEvents);
  std::uint64_t cursor = 0;
  for (const auto& text : got) {
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->find("sequence")->as_u64(), cursor + 1);
    cursor = value->find("sequence")->as_u64();
  }
  auto epoch = json::parse(got.front())->find("epoch")->as_string();

  auto back = Client::open(server, std::vector<Cursor>{Cursor{session, runtime, epoch, cursor}});
  ASSERT_TRUE(back);
  // The replay: from the cursor on, or from the oldest event the log holds.
  const std::uint64_t first = std::max<std::uint64_t>(cursor + 1, kEvents - daemon::RuntimeEventLog::kCapacity + 1);
  auto replay = back->take_events(kEvents - first + 1);
  ASSERT_EQ(replay.size(), kEvents - first + 1);
  for (std::size_t i = 0; i < replay.size(); ++i) ASSERT_EQ(replay[i].sequence(), first + i);
}

TEST(Hub, FiftyClientsEachGetOneResponsePerId) {
  // The AddressSanitizer run shares the machine with the rest of the suite:
  // there 50,000 requests at once take minutes and thousands of threads on
  // two cores, while a fifth of them still bursts past every idle worker.
  // The ThreadSanitizer run, alone on the machine, sends them all.
  constexpr std::size_t kClients = 50, kRequests = kUnderAddressSanitizer ? 200 : 1000;
  auto handler = std::make_shared<TestHandler>();
  InProcessServer server(handler, std::string(kTestToken));
  // Opened one after another: the daemon lets only half of its slots wait for
  // a hello, and evicts the oldest waiting connection beyond that, so fifty
  // handshakes at once on a slow machine would test the admission instead.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(Client::open(server));
    ASSERT_TRUE(clients.back()) << "client " << c;
  }
  std::vector<std::thread> threads;
  std::atomic<std::size_t> good_clients = 0;
  for (auto& opened : clients) {
    threads.emplace_back([&, client = std::move(opened)] {
      std::set<std::string> expected;
      for (std::size_t i = 0; i < kRequests; ++i) {
        // Every tenth request has the nil id: it runs but is not answered.
        auto request_id = i % 10 == 9 ? std::string("00000000-0000-0000-0000-000000000000") : new_uuid();
        if (i % 10 != 9) expected.insert(request_id);
        client->request(request_id, new_uuid(), new_uuid(), R"({"type":"loadComposerDrafts"})");
      }
      // Responses come in any order; every id once, then nothing more
      // before a later request's answer.
      std::size_t extra = 0;
      auto read_until = [&](const std::string& last) {
        bool last_seen = false;
        while (!last_seen || !expected.empty()) {
          // 50,000 requests at once under a sanitizer on a busy machine.
          auto message = client->next(std::chrono::seconds(60));
          if (!message) return false;
          if (message->type() != "response") continue;
          auto id = message->field("requestId");
          if (id == last) {
            last_seen = true;
          } else if (expected.erase(id) != 1) {
            ++extra;
          }
        }
        return true;
      };
      if (!read_until(client->send_ack())) return;
      if (!read_until(client->send_ack())) return;
      if (extra == 0) ++good_clients;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good_clients, kClients);
}
}  // namespace
}  // namespace orvo::e2e
