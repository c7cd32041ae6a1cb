#include <array>
#include <atomic>
#include <chrono>
#include <functional>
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

protocol::Request request(protocol::Command command, Uuid session, Uuid runtime = Uuid::new_v4(),
                          Uuid request_id = Uuid::new_v4()) {
  return {request_id, session, runtime, std::move(command)};
}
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
  std::optional<OutboundSender> outbound;
  std::optional<OutboundReceiver> queue;
  std::uint64_t id = 0;
};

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
  EXPECT_TRUE(first.ran);
  EXPECT_EQ(first.outcome, ResponseOutcome::error("no such task"));
  // Even another command under the same id gets the stored outcome.
  auto again = execute_request(request(cmd::Goal{}, session, Uuid::new_v4(), id), *client.outbound, 7, handler, hub);
  EXPECT_FALSE(again.ran);
  EXPECT_EQ(again.outcome, first.outcome);
  EXPECT_EQ(handler->count("prompt"), 1u);
  EXPECT_EQ(handler->count("goal"), 0u);

  auto nil = execute_request(request(prompt("x"), session, Uuid::new_v4(), Uuid()), *client.outbound, client.id,
                             handler, hub);
  EXPECT_TRUE(nil.ran);
  EXPECT_EQ(handler->count("prompt"), 2u);
  EXPECT_EQ(hub->find_cached_response(Uuid()), std::nullopt);

  for (int i = 0; i < 2; ++i) {
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->request_id, id);
    EXPECT_EQ(response->outcome, first.outcome);
  }
  EXPECT_EQ(client.queue->try_recv().error(), RecvError::empty);
}

// A payload that cannot be written must not drop the message: the requester
// hears the writer's error, and a retry of the id hears it again.
TEST(ExecuteRequest, APayloadThatCannotBeWrittenIsAnsweredWithTheWritersError) {
  int calls = 0;
  auto handler = std::make_shared<Lambda>([&](const protocol::Request&) -> Result<ResponsePayload> {
    ++calls;
    return protocol::BlobStoredPayload{.reference = "r", .path = "/blobs/\xff"};
  });
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), id = Uuid::new_v4();
  const auto expected = ResponseOutcome::error("path contains invalid UTF-8 characters");
  for (int i = 0; i < 2; ++i) {
    auto ran = execute_request(request(cmd::StoreBlob{}, session, Uuid::new_v4(), id), *client.outbound, client.id,
                               handler, hub);
    EXPECT_EQ(ran.ran, i == 0);
    EXPECT_EQ(ran.outcome, expected);
    auto response = client.response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->outcome, expected);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hub->find_cached_response(id), expected);
}

TEST(ExecuteRequest, StartClaimsTheSessionAndAFailedStartLetsGo) {
  auto handler = std::make_shared<TestHandler>(TestHandler::Options{.events_per_start = 3});
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), first_runtime = Uuid::new_v4();

  auto started = execute_request(request(start(), session, first_runtime), *client.outbound, client.id, handler, hub);
  EXPECT_EQ(started.outcome, ResponseOutcome::ok(StartedPayload{.supports_steer = true}));
  ASSERT_TRUE(eventually([&] { return hub->lock()->sequences[{session, first_runtime}] == 3; }));

  auto failed = execute_request(request(start("fail"), session), *client.outbound, client.id, handler, hub);
  EXPECT_EQ(failed.outcome, ResponseOutcome::error("could not open the provider session"));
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
  const Case cases[] = {
      {cmd::RemoveSession{}, false, 1}, {cmd::RemoveSession{}, true, std::nullopt},
      {cmd::LoadTaskState{}, false, std::nullopt}, {cmd::GetSettings{}, false, std::nullopt},
      {cmd::RemoveSession{}, false, 2},
  };
  for (const auto& c : cases) {
    remove_fails = c.fails;
    execute_request(request(c.command, Uuid::new_v4()), *requester.outbound, requester.id, handler, hub);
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

  route_request(server, request(prompt("hold:first"), session), *client.outbound, client.id);
  route_request(server, request(prompt("second"), session), *client.outbound, client.id);
  route_request(server, request(cmd::Goal{}, session), *client.outbound, client.id);
  route_request(server, request(prompt("elsewhere"), other_session), *client.outbound, client.id);

  // The goal and the other session finish while the first prompt holds.
  ASSERT_TRUE(handler->wait_for([](const auto& journal) {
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
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(session) && !owner(); }));

  // An idle session's failed command leaves no worker behind.
  const Uuid idle = Uuid::new_v4();
  EXPECT_EQ(run(request(prompt("fail:not running"), idle)), ResponseOutcome::error("not running"));
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(idle); }));
  // A successful one makes it live: it keeps its mailbox.
  ASSERT_TRUE(run(request(prompt("x"), idle)));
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
        if (!client.response()) return;
        ++answered;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(answered, kSenders * kEach);
  EXPECT_TRUE(eventually([&] { return !server.mailboxes->has_mailbox(session); }));
}

TEST(ForwardRuntimeEvents, NumbersConvertsAndDropsForeignRuntimes) {
  auto hub = std::make_shared<EventHub>();
  Client client(*hub);
  const Uuid session = Uuid::new_v4(), runtime = Uuid::new_v4();
  auto feed = [&](const Uuid& forwarding_runtime) {
    auto [tx, rx] = channel<protocol::RuntimeEvent>();
    (void)tx.send(protocol::runtime_event::TurnStarted{});
    (void)tx.send(protocol::runtime_event::RuntimeCursor{});
    (void)tx.send(protocol::runtime_event::TextDelta{"hi"});
    {
      auto dropped = std::move(tx);
    }
    // Ends once the queue is drained, since no sender is left.
    forward_runtime_events(std::move(rx), ForwardingContext{hub, session, forwarding_runtime});
  };

  hub->claim_session(session, runtime);
  feed(runtime);
  std::vector<std::tuple<std::uint64_t, std::string, json::Value>> got;
  while (auto message = client.queue->try_recv()) {
    auto event = std::get<EventMessage>(wire::decode_message(*message));
    got.emplace_back(event.sequence, event.kind, event.payload);
  }
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint64_t, std::string, json::Value>>{
                     {1, "turnStarted", nullptr},
                     {2, "error", "could not encode daemon event: client-only runtime cursors cannot be sent by the daemon"},
                     {3, "textDelta", "hi"}}));

  feed(Uuid::new_v4());
  EXPECT_FALSE(client.queue->try_recv());
  EXPECT_EQ(hub->lock()->sequences.size(), 1u);
}

}  // namespace
}  // namespace orvo::daemon
