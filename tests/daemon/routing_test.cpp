/*
 * Exercises a request's way through the daemon: execute_request runs one command and answers it,
 * route_request chooses the thread for it, RequestWorkers supplies threads, and
 * forward_runtime_events turns a runtime's events into numbered messages. The EventHub is the
 * shared state, holding cached responses, session owners and sequence counters, and each Client
 * reads what the daemon sent from its own queue. Direct execute_request calls have queued their
 * answer when they return, so those tests can read it at once; the routed and threaded ones wait
 * with a time limit.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/event_forwarding.hpp"
#include "daemon/request_execution.hpp"
#include "daemon/routing.hpp"
#include "tests/daemon/decode_message.hpp"
#include "tests/support/test_handler.hpp"

namespace orvo::daemon {
namespace {

namespace cmd = protocol::command;
using namespace std::chrono_literals;
using testing::TestHandler;

// The fresh default ids keep requests apart: a repeated request id would be answered from the
// cache, and the runtime id decides who owns the session. Tests that need either pass it in.
protocol::Request request(protocol::Command command, Uuid session, Uuid runtime = Uuid::new_v4(),
                          Uuid request_id = Uuid::new_v4()) {
  return {request_id, session, runtime, std::move(command)};
}
// The test handler reads instructions from the text: `fail:` answers with the rest as the error,
// `hold:` keeps the command running until the gate of that name opens.
protocol::Command prompt(std::string text) { return cmd::Prompt{std::move(text)}; }
protocol::Command start(std::string provider = "codex") {
  cmd::Start body;
  body.options.provider = std::move(provider);
  return body;
}

// Polls `done` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::optional<ServerMessage> next(OutboundReceiver& rx) {
  auto message = rx.recv_for(10s);
  if (!message) return std::nullopt;
  return wire::decode_message(*message);
}

// A client of the hub: its queue and registered id.
struct Client {
  explicit Client(EventHub& hub) {
    auto [tx, rx] = channel<MessageText>();
    outbound.emplace(std::move(tx));
    queue.emplace(std::move(rx));
    id = hub.register_connection_with_replay({}, *outbound);
  }
  // The next response, skipping events.
  std::optional<ResponseMessage> response() {
    while (auto message = next(*queue)) {
      if (auto* r = std::get_if<ResponseMessage>(&*message)) return std::move(*r);
    }
    return std::nullopt;
  }
  // Keeping a sender here holds the queue open, so a drained queue reports empty rather than
  // closed.
  std::optional<OutboundSender> outbound;
  std::optional<OutboundReceiver> queue;
  std::uint64_t id = 0;
};

// Answers requests with the given function. The tests here reach it through execute_request, which
// has finished the call when it returns, so locals the function captured by reference can be read
// right after.
class Lambda final : public DaemonHandler {
 public:
  explicit Lambda(std::function<Result<ResponsePayload>(const protocol::Request&)> body) : body_(std::move(body)) {}
  Result<ResponsePayload> handle(protocol::Request request, RequestContext) override { return body_(request); }
  void shutdown() override {}

 private:
  std::function<Result<ResponsePayload>(const protocol::Request&)> body_;
};

TEST(ExecuteRequest, RepeatedIdsAreAnsweredFromTheCacheAndNilIdsNotAtAll) {
  auto handler = std::make_shared<TestHandler>();
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), id = Uuid::new_v4();

  auto first = execute_request(request(prompt("fail:no such task"), session, Uuid::new_v4(), id), *client.outbound,
                               client.id, handler, hub);
  EXPECT_TRUE(first.ran());
  EXPECT_EQ(*first.outcome, ResponseOutcome::error("no such task"));
  const MessageText kept = hub->find_cached_response(id);
  ASSERT_TRUE(kept);
  // Even another command under the same id gets the stored outcome; the
  // worker is told only that it ran no command.
  auto again = execute_request(request(cmd::Goal{}, session, Uuid::new_v4(), id), *client.outbound, 7, handler, hub);
  EXPECT_FALSE(again.ran());
  EXPECT_EQ(again.outcome, std::nullopt);
  EXPECT_EQ(handler->count("prompt"), 1u);
  EXPECT_EQ(handler->count("goal"), 0u);

  auto nil = execute_request(request(prompt("x"), session, Uuid::new_v4(), Uuid()), *client.outbound, client.id,
                             handler, hub);
  // A nil id is not used as a key: the command runs, nothing is cached, and no response is queued.
  // Three calls were made, yet the loop below finds two messages and then an empty queue.
  EXPECT_TRUE(nil.ran());
  EXPECT_EQ(handler->count("prompt"), 2u);
  EXPECT_EQ(hub->find_cached_response(Uuid()), nullptr);

  // The response as first sent, the very same text, not a copy of it.
  for (int i = 0; i < 2; ++i) {
    auto sent = client.queue->try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, kept);
    auto response = std::get<ResponseMessage>(wire::decode_message(*sent));
    EXPECT_EQ(response.request_id, id);
    EXPECT_EQ(response.outcome, *first.outcome);
  }
  EXPECT_EQ(client.queue->try_recv().error(), RecvError::empty);
}

// A payload that cannot be written must not drop the message: the requester
// hears the writer's error, and a retry of the id hears it again.
TEST(ExecuteRequest, APayloadThatCannotBeWrittenIsAnsweredWithTheWritersError) {
  int calls = 0;
  auto handler = std::make_shared<Lambda>([&](const protocol::Request&) -> Result<ResponsePayload> {
    ++calls;
    // The byte 0xff cannot occur in UTF-8, so the handler succeeds but its path cannot become JSON
    // text.
    return protocol::BlobStoredPayload{.reference = "r", .path = "/blobs/\xff"};
  });
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), id = Uuid::new_v4();
  const auto expected = ResponseOutcome::error("path contains invalid UTF-8 characters");
  for (int i = 0; i < 2; ++i) {
    auto ran = execute_request(request(cmd::StoreBlob{}, session, Uuid::new_v4(), id), *client.outbound, client.id,
                               handler, hub);
    EXPECT_EQ(ran.ran(), i == 0);
    if (i == 0) {
      // The caller sees the error that was sent in place of the handler's success.
      EXPECT_EQ(ran.outcome, expected);
    }
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->outcome, expected);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(wire::response_outcome(hub->find_cached_response(id)), expected);
}

// A command that throws, or whose answer would not fit in one message,
// still answers its request with an error, and a retry of the id hears it
// again.
TEST(ExecuteRequest, ACommandThatThrowsOrAnswersTooMuchIsAnsweredWithAnError) {
  struct Case {
    const char* name;
    std::function<Result<ResponsePayload>()> body;
    std::string expected;  // the error's message
  };
  // 40 MiB is 41,943,040 bytes, or 13,981,014 groups of three with the last one padded; at four
  // characters each that is 55,924,056, and the 137 around them give the 55,924,193 in the
  // message.
  const std::vector<Case> cases = {
      {"allocation failure", []() -> Result<ResponsePayload> { throw std::bad_alloc(); },
       "daemon request failed: std::bad_alloc"},
      {"answer over the message limit",
       []() -> Result<ResponsePayload> {
         // 40 MiB become 55,924,056 bytes of Base64, with 137 around them.
         return protocol::BlobDataPayload{std::vector<std::uint8_t>(40u << 20, 7)};
       },
       "response is too large to send (55924193 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto handler = std::make_shared<Lambda>([&](const protocol::Request&) {
      ++calls;
      return c.body();
    });
    auto hub = std::make_shared<EventHub>();
    Client client(*hub);
    const Uuid session = Uuid::new_v4(), id = Uuid::new_v4();
    for (int i = 0; i < 2; ++i) {
      auto ran = execute_request(request(cmd::ReadBlob{}, session, Uuid::new_v4(), id), *client.outbound, client.id,
                                 handler, hub);
      // The second round has the same id, so the handler is not called again even though the first
      // call failed; `calls` stays at 1.
      EXPECT_EQ(ran.ran(), i == 0);
      if (i == 0) {
        EXPECT_EQ(ran.outcome, ResponseOutcome::error(c.expected));
      }
      auto response = client.response();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->outcome, ResponseOutcome::error(c.expected));
    }
    EXPECT_EQ(calls, 1);
  }
}

TEST(ExecuteRequest, StartClaimsTheSessionAndAFailedStartLetsGo) {
  auto handler = std::make_shared<TestHandler>(TestHandler::Options{.events_per_start = 3});
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), first_runtime = Uuid::new_v4();

  auto started = execute_request(request(start(), session, first_runtime), *client.outbound, client.id, handler, hub);
  EXPECT_EQ(*started.outcome, ResponseOutcome::ok(StartedPayload{.supports_steer = true}));
  // Events are forwarded beside the command, so their count may reach 3 after the response.
  // Indexing adds a zero entry while none exists, which the poll tolerates.
  ASSERT_TRUE(eventually([&] { return hub->lock()->sequences[{session, first_runtime}] == 3; }));

  // This start comes from a fresh runtime id. It takes the session over from the first runtime,
  // and its failure leaves the session without an owner, a log or a counter; the earlier claim
  // does not come back.
  auto failed = execute_request(request(start("fail"), session), *client.outbound, client.id, handler, hub);
  EXPECT_EQ(*failed.outcome, ResponseOutcome::error("could not open the provider session"));
  auto state = hub->lock();
  EXPECT_FALSE(state->owners.contains(session));
  EXPECT_TRUE(state->logs.empty());
  EXPECT_TRUE(state->sequences.empty());
}

TEST(ExecuteRequest, TaskStateChangesReachTheOtherClientsBeforeTheResponse) {
  bool remove_fails = false;
  auto handler = std::make_shared<Lambda>([&](const protocol::Request&) -> Result<ResponsePayload> {
    if (remove_fails) return fail("no such task");
    return AckPayload{};
  });
  auto hub = std::make_shared<EventHub>();
  Client requester(*hub), other(*hub);
  struct Case {
    protocol::Command command;
    bool fails;
    std::optional<std::uint64_t> revision;  // of the notice the other client gets
  };
  // Of these, only a successful removal sends a notice. The failed one uses up no number, so the
  // revisions run 1, 2 across the five cases.
  const Case cases[] = {
      {cmd::RemoveSession{}, false, 1}, {cmd::RemoveSession{}, true, std::nullopt},
      {cmd::LoadTaskState{}, false, std::nullopt}, {cmd::GetSettings{}, false, std::nullopt},
      {cmd::RemoveSession{}, false, 2},
  };
  for (const auto& c : cases) {
    remove_fails = c.fails;
    execute_request(request(c.command, Uuid::new_v4()), *requester.outbound, requester.id, handler, hub);
    // The requester's next message must be the response, so it gets no notice of its own change;
    // the notice is already in the other client's queue by the time the call returns.
    auto message = requester.queue->try_recv();
    ASSERT_TRUE(message);
    EXPECT_TRUE(std::holds_alternative<ResponseMessage>(wire::decode_message(*message)));
    auto notice = other.queue->try_recv();
    if (c.revision) {
      ASSERT_TRUE(notice);
      EXPECT_EQ(std::get<TaskStateChangedMessage>(wire::decode_message(*notice)).revision, *c.revision);
    } else {
      EXPECT_FALSE(notice);
    }
  }
}

TEST(RouteRequest, OneSessionRunsInOrderWhileOtherWorkRunsBeside) {
  auto handler = std::make_shared<TestHandler>();
  ServerContext server{.handler = handler};
  Client client(*server.hub);
  const Uuid session = Uuid::new_v4(), other_session = Uuid::new_v4();

  // Prompts of one session share a worker and so queue up, while the goal and the other session
  // must get past the held prompt. Nothing here waits for an answer, so the four are in flight
  // together.
  route_request(server, request(prompt("hold:first"), session), *client.outbound, client.id);
  route_request(server, request(prompt("second"), session), *client.outbound, client.id);
  route_request(server, request(cmd::Goal{}, session), *client.outbound, client.id);
  route_request(server, request(prompt("elsewhere"), other_session), *client.outbound, client.id);

  // The goal and the other session finish while the first prompt holds.
  ASSERT_TRUE(handler->wait_for([](const auto& journal) {
    // Each command is journalled at its start and its end; counting just finished entries makes
    // the target 2, one for the goal and one for the other prompt.
    int done = 0;
    for (const auto& e : journal) done += e.finished && (e.tag == "goal" || e.text == "elsewhere");
    return done == 2;
  }));
  for (const auto& e : handler->journal()) EXPECT_NE(e.text, "second") << "ran before the first prompt ended";
  handler->open_gate("first");
  ASSERT_TRUE(handler->wait_for([](const auto& journal) { return journal.size() == 8; }));

  std::vector<std::string> order;
  for (const auto& e : handler->journal()) {
    if (e.session_id != session || e.tag != "prompt") continue;
    order.push_back(e.text + (e.finished ? " ended" : " began"));
    EXPECT_EQ(e.thread, "orvo-daemon-runtime-" + session.to_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"hold:first began", "hold:first ended", "second began", "second ended"}));
  for (const auto& e : handler->journal()) {
    if (e.tag == "goal") {
      EXPECT_EQ(e.thread, "orvo-daemon-request");
    }
    if (e.text == "elsewhere") {
      EXPECT_EQ(e.thread, "orvo-daemon-runtime-" + other_session.to_string());
    }
  }
}

TEST(RouteRequest, WorkersLiveWithTheirRuntimeAndEndIdle) {
  auto handler = std::make_shared<TestHandler>();
  ServerContext server{.handler = handler};
  Client client(*server.hub);
  const Uuid session = Uuid::new_v4(), runtime = Uuid::new_v4();
  // Routes one request and waits for its answer. The value is empty just when no response came; an
  // error outcome still counts as an answer, so ASSERT_TRUE on it proves arrival, not success.
  auto run = [&](protocol::Request r) {
    route_request(server, std::move(r), *client.outbound, client.id);
    auto response = client.response();
    return response ? std::optional(response->outcome) : std::nullopt;
  };
  auto owner = [&]() -> std::optional<Uuid> {
    auto state = server.hub->lock();
    auto it = state->owners.find(session);
    return it == state->owners.end() ? std::nullopt : std::optional(it->second);
  };

  ASSERT_TRUE(run(request(start(), session, runtime)));
  // A close from another runtime changes nothing; the prompt behind it
  // shows that the worker has settled the close.
  ASSERT_TRUE(run(request(cmd::CloseSession{}, session)));
  ASSERT_TRUE(run(request(prompt("x"), session, runtime)));
  EXPECT_EQ(owner(), runtime);
  EXPECT_TRUE(server.mailboxes->has_mailbox(session));

  ASSERT_TRUE(run(request(cmd::CloseSession{}, session, runtime)));
  // The worker settles the close after the answer is out, so both effects are polled.
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(session) && !owner(); }));

  // An idle session's failed command leaves no worker behind.
  const Uuid idle = Uuid::new_v4();
  EXPECT_EQ(run(request(prompt("fail:not running"), idle)), ResponseOutcome::error("not running"));
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(idle); }));
  // A successful one makes it live: it keeps its mailbox.
  ASSERT_TRUE(run(request(prompt("x"), idle)));
  // The second prompt waits for the worker to settle the first, so the mailbox check cannot catch
  // a worker that is about to end.
  ASSERT_TRUE(run(request(prompt("y"), idle)));
  EXPECT_TRUE(server.mailboxes->has_mailbox(idle));
}

// Each failed command leaves the worker idle, and each sender routes its
// next command as soon as it has the answer, that is while the worker makes
// its final check; no job may be stranded there.
TEST(RouteRequest, NoJobIsLostWhileAnIdleWorkerEnds) {
  auto handler = std::make_shared<TestHandler>();
  ServerContext server{.handler = handler};
  const Uuid session = Uuid::new_v4();
  constexpr int kSenders = 3, kEach = 150;
  std::vector<std::thread> senders;
  std::atomic<int> answered = 0;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      Client client(*server.hub);
      for (int i = 0; i < kEach; ++i) {
        route_request(server, request(prompt("fail:idle"), session), *client.outbound, client.id);
        // A stranded job gives no answer within the limit; the sender then stops and the total
        // falls short of 3 * 150 = 450.
        if (!client.response()) return;
        ++answered;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(answered, kSenders * kEach);
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(session); }));
}

// Jobs that run until the test lets them end.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  bool released = false;

  // Lets every job end and waits until none is inside, so that none
  // outlives this object.
  ~HeldJobs() {
    release();
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == 0; });
  }

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      // The lock is still held while notifying. Otherwise the destructor could see zero and
      // destroy `changed` before the call below reached it.
      --running;
      changed.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Call it only when no job is still inside: one that was notified but has not yet woken would
  // find `released` false again and keep waiting.
  void hold_again() {
    std::lock_guard lock(mutex);
    released = false;
  }
  bool wait_running(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running == count; });
  }
};

TEST(RequestWorkers, EveryJobRunsAtOnceAndIdleThreadsAreReused) {
  auto workers = std::make_shared<RequestWorkers>();
  // Declared after the workers, so it is destroyed first and releases the jobs even when an
  // assertion ends the test early.
  HeldJobs held;
  constexpr int kJobs = 12;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(workers->run(held.job()));
  // None waits behind another: all of them hold at the same time.
  ASSERT_TRUE(held.wait_running(kJobs));
  held.release();
  // Release returns before the threads are done. Without this wait some would not yet count as
  // idle, and the second round could start new ones.
  ASSERT_TRUE(eventually([&] { return workers->counts().idle == kJobs; }));

  held.hold_again();
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(workers->run(held.job()));
  ASSERT_TRUE(held.wait_running(kJobs));
  // A running total, not the current number: 24 jobs were taken by 12 threads.
  EXPECT_EQ(workers->counts().threads_started, kJobs);
}

// Threads start only when the test says so, so that jobs can arrive while
// a thread is starting.
struct GatedStarts {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;

  RequestWorkers::Spawn spawn() {
    // Reports success at once though no thread exists yet; to the workers this thread is now
    // starting, and stays so until start_next.
    return [this](std::string, std::function<void()> body) -> Result<void> {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(body));
      return {};
    };
  }
  void start_next() {
    std::function<void()> body;
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(waiting.empty());
      body = std::move(waiting.front());
      waiting.pop_front();
    }
    std::thread(std::move(body)).detach();
  }
};

TEST(RequestWorkers, AStartingThreadAndAFinishingWorkerTakeTheBurstWithoutMoreThreads) {
  // Must outlive the workers, whose spawn function points back at it.
  GatedStarts starts;
  auto workers = std::make_shared<RequestWorkers>(starts.spawn());
  HeldJobs first;
  std::atomic<int> quick_done = 0;
  auto quick = [&] { ++quick_done; };

  ASSERT_TRUE(workers->run(first.job()));
  starts.start_next();
  ASSERT_TRUE(first.wait_running(1));
  // Every worker is busy: this job gets a thread of its own, held starting.
  ASSERT_TRUE(workers->run(quick));
  // The total already counts the thread whose start is being held.
  EXPECT_EQ(workers->counts().threads_started, 2U);

  // The busy worker finishes first and takes the queued job itself.
  first.release();
  ASSERT_TRUE(eventually([&] { return quick_done == 1 && workers->counts().idle == 1; }));

  // One idle worker and one starting thread: room for two more jobs.
  ASSERT_TRUE(workers->run(quick));
  ASSERT_TRUE(workers->run(quick));
  EXPECT_EQ(workers->counts().threads_started, 2U);
  starts.start_next();
  // The idle worker may take both jobs before the new thread gets to the queue; the sum is 1 + 2
  // either way.
  EXPECT_TRUE(eventually([&] { return quick_done == 3; }));

  // A third job beside two held ones needs a third thread.
  HeldJobs second;
  // `quick_done` rises inside the job, before its thread goes idle, so the idle count needs a wait
  // of its own. With fewer than two idle, the held jobs would ask for a thread too early.
  ASSERT_TRUE(eventually([&] { return workers->counts().idle == 2; }));
  ASSERT_TRUE(workers->run(second.job()));
  ASSERT_TRUE(workers->run(second.job()));
  ASSERT_TRUE(second.wait_running(2));
  ASSERT_TRUE(workers->run(quick));
  EXPECT_EQ(workers->counts().threads_started, 3U);
  starts.start_next();
  EXPECT_TRUE(eventually([&] { return quick_done == 4; }));
}

TEST(RequestWorkers, AJobWhoseThreadCannotStartIsRefusedAndNeverRuns) {
  auto workers = std::make_shared<RequestWorkers>(
      [](std::string, std::function<void()>) -> Result<void> { return fail("no threads left"); });
  bool ran = false;
  auto result = workers->run([&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no threads left");
  const auto counts = workers->counts();
  // The refused job must leave no trace: left queued, a later thread could run it after its caller
  // was told no; left counted as starting, later jobs would wait for a thread that does not come.
  EXPECT_EQ(counts.queued, 0U);
  EXPECT_EQ(counts.starting, 0U);
  EXPECT_EQ(counts.threads_started, 0U);
  EXPECT_FALSE(ran);
}

TEST(ForwardRuntimeEvents, NumbersConvertsAndDropsForeignRuntimes) {
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), runtime = Uuid::new_v4();
  // Feeds three events through a fresh channel and runs the forwarder to its end, so its output is
  // in the client's queue once this returns.
  auto feed = [&](const Uuid& forwarding_runtime) {
    auto [tx, rx] = channel<protocol::RuntimeEvent>();
    (void)tx.send(protocol::runtime_event::TurnStarted{});
    (void)tx.send(protocol::runtime_event::RuntimeCursor{});
    (void)tx.send(protocol::runtime_event::TextDelta{"hi"});
    {
      // A structured binding lives to the end of its scope, so the sender is moved into a
      // shorter-lived variable to close the channel.
      auto dropped = std::move(tx);
    }
    // Ends once the queue is drained, since no sender is left.
    forward_runtime_events(std::move(rx), ForwardingContext{hub, session, forwarding_runtime});
  };

  // Events pass only for the runtime that owns the session, so the claim comes first.
  hub->claim_session(session, runtime);
  feed(runtime);
  std::vector<std::tuple<std::uint64_t, std::string, json::Value>> got;
  while (auto message = client.queue->try_recv()) {
    auto event = std::get<EventMessage>(wire::decode_message(*message));
    got.emplace_back(event.sequence, event.kind, event.payload);
  }
  // The cursor cannot be encoded, yet it takes number 2 as an error event, so the sequence has no
  // gap and the next event still follows.
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::string, json::Value>>{
                     {1, "turnStarted", nullptr},
                     {2, "error", "could not encode daemon event: client-only runtime cursors cannot be sent by the daemon"},
                     {3, "textDelta", "hi"}}));

  feed(Uuid::new_v4());
  EXPECT_FALSE(client.queue->try_recv());
  // The foreign events did not even create a counter; the one entry is the owner's.
  EXPECT_EQ(hub->lock()->sequences.size(), 1u);
}

}  // namespace
}  // namespace orvo::daemon
