// The driver commands, the handle's fork and rollback, and the driver
// thread, against the fake's session methods.

#include <thread>

#include <gtest/gtest.h>

#include "providers/deepseek/commands.hpp"
#include "providers/deepseek/driver.hpp"
#include "providers/deepseek/handle.hpp"
#include "tests/providers/deepseek/session_fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

namespace cmd = deepseek_command;
using protocol::RuntimeMode;

class DeepSeekCommands : public DeepSeekSessionFixture {
 protected:
  // Copies the current server_, so it has to be called after the fake is started. The mode starts
  // as ask, which lets a test tell a stored mode from an untouched one.
  DeepSeekSessionLink link() {
    return {.server = server_, .session_id = "s1", .events = event_sender_,
            .runtime_mode = std::make_shared<DeepSeekRuntimeModeCell>(RuntimeMode::ask)};
  }
};

// The expected log entry for the prompt "hello": method, a space, then the parameters as compact
// JSON.
const char* const kQueue = R"(session.prompt {"sessionId":"s1","mode":"queue","content":[{"type":"text","text":"hello"}]})";

// The map keys differ from the rpc ids ("ap" against "rpc-ap"), so the expected calls show that an
// answer goes out under the stored rpc id. The three questions cover one with two labels, one with
// none and one that the tests leave unanswered.
DeepSeekDriverState with_pending() {
  DeepSeekDriverState state;
  state.command_names = {"plan", "compact"};
  state.pending_requests["ap"] = PendingDeepSeekApproval{"rpc-ap", "approval-7"};
  state.pending_requests["qu"] =
      PendingDeepSeekQuestion{"rpc-qu", {{"q1", {"A", "B"}}, {"q2", {}}, {"q3", {"Yes"}}}};
  return state;
}

TEST_F(DeepSeekCommands, EachCommandGivesItsCallsAndEvents) {
  struct Case {
    const char* name;
    DeepSeekDriverCommand command;
    // Whether a turn is running before the command: a prompt sends turnStarted only when this is
    // false.
    bool turn_active;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    // A slash command completes within the call and ends the turn even if one was running before.
    // A queued prompt, a steer and a cancel leave the flag alone.
    bool turn_active_after;
    // What the fake should answer; left empty for cases that are happy with its default replies.
    std::string script = {};
  };
  const std::string failing_prompt = R"({"rpc": {"session.prompt": [)" + failing_answer("busy") + "]}}";
  // In "answers to a question", q1 offers A and B and is given B, free, A, an empty text, more, B.
  // Matching texts become selected in the given order with repeats kept (B, A, B), and the rest
  // are joined to "free, , more". The second entry for q1 is ignored, and q3, which got no answer,
  // is still sent with an empty selection. In "a failed prompt", turnStarted goes out before the
  // call, so the failure must be followed by a turnFinished to close the turn again.
  const Case cases[] = {
      {"a prompt starts a turn", cmd::Prompt{"hello"}, false, {kQueue}, {"turnStarted"}, true},
      {"a prompt during a turn is queued", cmd::Prompt{"hello"}, true, {kQueue}, {}, true},
      {"a failed prompt", cmd::Prompt{"hello"}, false, {kQueue},
       {"turnStarted", R"(error "DeepSeek Harness rejected the prompt: DeepSeek Harness session.prompt failed (x): busy")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness could not start the turn"})"},
       false, failing_prompt},
      {"a listed slash command", cmd::Prompt{"/plan now"}, true,
       {R"(commands/execute {"args":{"agentId":"s1","line":"/plan now","images":[]}})"},
       {R"(turnFinished {"success":true,"summary":"ran /plan now"})"}, false},
      {"a slash command without text", cmd::Prompt{"/compact"}, false,
       {R"(commands/execute {"args":{"agentId":"s1","line":"/compact","images":[]}})"},
       {"turnStarted", R"(turnFinished {"success":true,"summary":"DeepSeek Harness command completed"})"}, false,
       R"({"rpc": {"commands/execute": [)" + value_answer(R"({"result": {"kind": "success", "text": " "}})") + "]}}"},
      {"a failing slash command", cmd::Prompt{"/plan"}, false,
       {R"(commands/execute {"args":{"agentId":"s1","line":"/plan","images":[]}})"},
       {"turnStarted", R"(turnFinished {"success":false,"summary":"DeepSeek Harness rejected the command: unknown or malformed command: /plan"})"},
       false, R"({"rpc": {"commands/execute": [)" + value_answer("null") + "]}}"},
      {"an unlisted word is a prompt", cmd::Prompt{"/review it"}, true,
       {R"(session.prompt {"sessionId":"s1","mode":"queue","content":[{"type":"text","text":"/review it"}]})"}, {}, true},
      {"a slash and a space is a prompt", cmd::Prompt{"/ plan"}, true,
       {R"(session.prompt {"sessionId":"s1","mode":"queue","content":[{"type":"text","text":"/ plan"}]})"}, {}, true},
      {"a lone slash is a prompt", cmd::Prompt{"/"}, true,
       {R"(session.prompt {"sessionId":"s1","mode":"queue","content":[{"type":"text","text":"/"}]})"}, {}, true},
      {"steer", cmd::Steer{"left"}, true,
       {R"(session.prompt {"sessionId":"s1","mode":"steer","content":[{"type":"text","text":"left"}]})"},
       {R"(steerAccepted {"message":"left"})"}, true},
      {"steer refused", cmd::Steer{"left"}, false,
       {R"(session.prompt {"sessionId":"s1","mode":"steer","content":[{"type":"text","text":"left"}]})"},
       {R"(steerRejected {"message":"left","reason":"DeepSeek Harness session.prompt failed (x): busy"})"}, false,
       failing_prompt},
      {"cancel", cmd::Cancel{}, true, {R"(session.cancel {"sessionId":"s1"})"}, {}, true},
      {"cancel refused", cmd::Cancel{}, true, {R"(session.cancel {"sessionId":"s1"})"},
       {R"(error "DeepSeek Harness could not cancel the turn: DeepSeek Harness session.cancel failed (x): no turn")"}, true,
       R"({"rpc": {"session.cancel": [)" + failing_answer("no turn") + "]}}"},
      {"allow an approval", cmd::Respond{"ap", "allow"}, true,
       {R"(respond rpc-ap {"ok":true,"value":{"sessionId":"s1","approvalId":"approval-7","outcome":"allowed-once"}})"}, {},
       true},
      {"any other option rejects", cmd::Respond{"ap", "allow_always"}, true,
       {R"(respond rpc-ap {"ok":true,"value":{"sessionId":"s1","approvalId":"approval-7","outcome":"rejected"}})"}, {},
       true},
      {"a plain answer refuses a question", cmd::Respond{"qu", "allow"}, true,
       {R"(respond rpc-qu {"ok":false,"error":{"code":"cancelled","message":"a structured question requires a structured answer","details":{}}})"},
       {}, true},
      {"an unknown request", cmd::Respond{"zz", "allow"}, true, {}, {}, true},
      {"a refused answer", cmd::Respond{"ap", "allow"}, true,
       {R"(respond rpc-ap {"ok":true,"value":{"sessionId":"s1","approvalId":"approval-7","outcome":"allowed-once"}})"},
       {R"x(error "DeepSeek Harness rejected the interaction response: DeepSeek Harness rejected an interaction response (expired)")x"},
       true, R"({"rpc": {"respond": [{"body": {"accepted": false, "reason": "expired"}}]}})"},
      {"answers to a question", cmd::RespondUserInput{"qu", {{"q1", {"B", "free", "A", "", "more", "B"}}, {"q2", {"typed"}}, {"q1", {"A"}}}},
       true,
       {R"(respond rpc-qu {"ok":true,"value":{"sessionId":"s1","answer":{"answers":[{"id":"q1","selected":["B","A","B"],"custom":"free, , more"},{"id":"q2","selected":[],"custom":"typed"},{"id":"q3","selected":[]}]}}})"},
       {}, true},
      {"question answers meant for an approval reject it", cmd::RespondUserInput{"ap", {{"q1", {"allow"}}}}, true,
       {R"(respond rpc-ap {"ok":true,"value":{"sessionId":"s1","approvalId":"approval-7","outcome":"rejected"}})"}, {},
       true},
      {"a refused question answer", cmd::RespondUserInput{"qu", {}}, true,
       {R"(respond rpc-qu {"ok":true,"value":{"sessionId":"s1","answer":{"answers":[{"id":"q1","selected":[]},{"id":"q2","selected":[]},{"id":"q3","selected":[]}]}}})"},
       {R"x(error "DeepSeek Harness rejected the question response: DeepSeek Harness rejected an interaction response (unknown reason)")x"},
       true, R"({"rpc": {"respond": [{"body": {}}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are compared as a whole list, so the log may hold nothing from the case before.
    serve_case(c.script);
    // Built anew for each case, because answering a request removes it from the state.
    auto state = with_pending();
    state.turn_active = c.turn_active;
    auto session = link();
    // True tells the driver to go on. A failed call to the harness also gives true: it is reported
    // as an event and does not stop the driver.
    EXPECT_TRUE(handle_deepseek_command(c.command, session, state));
    auto seen = calls();
    // "q2" has no labels: its text is free, not selected.
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(sent(), c.events);
    EXPECT_EQ(state.turn_active, c.turn_active_after);
  }
}

TEST_F(DeepSeekCommands, AnsweredRequestsAreGoneAndShutdownStops) {
  serve();
  auto state = with_pending();
  auto session = link();
  EXPECT_TRUE(handle_deepseek_command(cmd::Respond{"ap", "allow"}, session, state));
  // The first answer removed "ap", so this one finds nothing and sends nothing. Had the entry
  // stayed, it would have gone out as a rejection.
  EXPECT_TRUE(handle_deepseek_command(cmd::RespondUserInput{"ap", {}}, session, state));
  EXPECT_EQ(methods(), std::vector<std::string>{"respond"});
  EXPECT_FALSE(state.pending_requests.contains("ap"));
  EXPECT_TRUE(state.pending_requests.contains("qu"));
  // Shutdown is the command that returns false. It makes no call, and the open question "qu" is
  // not answered on the way out.
  EXPECT_FALSE(handle_deepseek_command(cmd::Shutdown{}, session, state));
  EXPECT_EQ(methods().size(), 1u);
}

// Applying a mode first reads session.history to see which permission holds, then runs a
// permission command only if it differs. The mode cell changes after the harness has agreed, or
// when the permission was already right. Otherwise approvals would be judged by a mode the harness
// had refused.
TEST_F(DeepSeekCommands, ApplyOptionsStoresTheModeOnlyOnSuccess) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> methods;
    std::vector<std::string> events;
    // The link starts at ask, so ask here means that nothing was stored.
    RuntimeMode mode_after;
  };
  // The third case has the wanted permission in its projections, yet the read fails. The handler
  // then can't know that it holds, so it sends the command anyway and reports no error for the
  // read.
  const Case cases[] = {
      {"applied", "{}", {"session.history", "commands/execute"}, {}, RuntimeMode::full_access},
      {"the permission already holds",
       R"({"projections": {"permissions": {"currentValue": "danger-full-access"}}})", {"session.history"}, {},
       RuntimeMode::full_access},
      {"a failed history read is ignored",
       R"({"projections": {"permissions": {"currentValue": "danger-full-access"}}, "rpc": {"session.history": [)" +
           failing_answer("down") + "]}}",
       {"session.history", "commands/execute"}, {}, RuntimeMode::full_access},
      {"refused",
       R"({"rpc": {"commands/execute": [)" + value_answer(R"({"result": {"kind": "error", "text": "locked"}})") + "]}}",
       {"session.history", "commands/execute"},
       {R"(error "DeepSeek Harness could not apply the session options: permission command failed: locked")"},
       RuntimeMode::ask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_case(c.script == "{}" ? "" : c.script);
    DeepSeekDriverState state;
    auto session = link();
    EXPECT_TRUE(handle_deepseek_command(cmd::ApplyOptions{{.mode = RuntimeMode::full_access}}, session, state));
    EXPECT_EQ(methods(), c.methods);
    EXPECT_EQ(sent(), c.events);
    EXPECT_EQ(session.runtime_mode->load(), c.mode_after);
  }
}

// A handle over turn ends 10, 25 and 40, with no driver thread behind it.
class DeepSeekHandle : public DeepSeekSessionFixture {
 protected:
  // The receiving end is kept in the fixture, so sent commands queue up there unhandled. Fork and
  // rollback don't need the thread: they call the harness through the server given to the handle.
  std::unique_ptr<DeepSeekDriverHandle> handle(std::optional<std::string> preset = std::nullopt) {
    auto [sender, receiver] = channel<DeepSeekDriverCommand>();
    receiver_.emplace(std::move(receiver));
    return std::make_unique<DeepSeekDriverHandle>(std::move(sender), std::make_shared<DeepSeekDriverWake>(), "s1",
                                                  "/work/task", std::move(preset),
                                                  std::make_shared<DeepSeekTurnEnds>(std::vector<std::uint64_t>{10, 25, 40}),
                                                  server_);
  }
  // While this is held, sends from the handle succeed; resetting it imitates a driver thread that
  // has ended.
  std::optional<Receiver<DeepSeekDriverCommand>> receiver_;
};

// The argument is the number of turns to remove from the end, and the fork is cut at the end of
// the last turn that stays. With ends 10, 25 and 40, removing 1 keeps two turns and cuts at 25,
// and removing 0 cuts at 40. Removing all 3 leaves no turn to cut at, so a new session is created
// instead. Asking for 4 fails before any call is made.
TEST_F(DeepSeekHandle, ForkCutsAtTheLastKeptTurn) {
  serve();
  struct Case {
    std::uint64_t turns;
    // The expected session id, the error message, or "new" where the id can't be known beforehand.
    std::string result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {0, "fork-40", {R"(session.fork {"sessionId":"s1","atSeq":40})"}},
      {1, "fork-25", {R"(session.fork {"sessionId":"s1","atSeq":25})"}},
      {2, "fork-10", {R"(session.fork {"sessionId":"s1","atSeq":10})"}},
      {3, "new", {"session.create"}},
      {4, "cannot remove 4 turns from a 3-turn DeepSeek Harness session", {}},
  };
  auto h = handle("coder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turns);
    // One fake serves all cases, so its log is deleted to leave only the calls of this case.
    std::filesystem::remove(log_path());
    auto forked = h->fork(c.turns);
    auto seen = calls();
    if (c.result == "new") {
      ASSERT_TRUE(forked) << forked.error().message();
      ASSERT_EQ(seen.size(), 1u);
      // The handle picks the new session's id, so it can't be written into the expectation. It is
      // read from the logged parameters, which start after the first space, and then used to build
      // the expected call.
      const auto params = parsed(seen[0].substr(seen[0].find(' ') + 1));
      const auto id = text_at(params, "sessionId");
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(seen[0], "session.create " + compact(R"({"cwd": "/work/task", "sessionId": ")" + id +
                                                      R"(", "agentPreset": "coder"})"));
      // The returned cursor must carry the id that was sent, or resuming would look for a
      // different session.
      EXPECT_EQ(std::get<protocol::DeepSeekResumeCursor>(*forked).session_id, id);
      continue;
    }
    EXPECT_EQ(forked ? std::get<protocol::DeepSeekResumeCursor>(*forked).session_id : forked.error().message(), c.result);
    EXPECT_EQ(seen, c.calls);
  }
}

TEST_F(DeepSeekHandle, RollbackAndTheEndOfTheThread) {
  // The number 5 is no usable session id, so a fork call that succeeds must still end in an error.
  serve(R"({"rpc": {"session.fork": [)" + value_answer(R"({"sessionId": 5})") + "]}}");
  auto h = handle();
  auto none = h->rollback(0);
  ASSERT_TRUE(none);
  // Success without a cursor: nothing was removed, so the session stays the same and the harness
  // is not called.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(calls().empty());
  auto one = h->rollback(1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "DeepSeek Harness returned no fork session ID");
  EXPECT_EQ(calls(), std::vector<std::string>{R"(session.fork {"sessionId":"s1","atSeq":25})"});
  // A new session without a preset carries none.
  std::filesystem::remove(log_path());
  // Removing all three turns goes through session.create, so the unusable fork reply scripted
  // above plays no part.
  ASSERT_TRUE(h->fork(3));
  EXPECT_EQ(calls()[0].find("agentPreset"), std::string::npos);

  // True says that the command was queued, not that the options took effect; nothing reads the
  // queue in this test.
  EXPECT_TRUE(h->apply_options({}));
  receiver_.reset();  // the driver thread is gone
  // Prompt and cancel give no result the caller could check, so with the receiver gone they must
  // simply return. Only apply_options can report the loss, with false.
  h->prompt("late");
  h->cancel();
  EXPECT_FALSE(h->apply_options({}));
}

TEST_F(DeepSeekHandle, DroppingItReleasesTheServerFirstThenSendsShutdown) {
  serve();
  // Watches the server without keeping it alive, so the test can see when the last owner lets go.
  std::weak_ptr<PooledDeepSeekServer> watched = server_;
  auto h = handle();
  // Gives up the fixture's own reference. Otherwise the server would outlive the handle and the
  // check for expiry could not succeed.
  server_.reset();
  auto& commands = *receiver_;
  h->prompt("hi");
  h.reset();
  EXPECT_TRUE(watched.expired());
  // Commands queued before the handle was dropped are still delivered, in order and ahead of
  // Shutdown. After these two the channel reports disconnected, because its sender went away with
  // the handle.
  auto first = commands.try_recv();
  auto second = commands.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<cmd::Prompt>(*first));
  EXPECT_TRUE(std::holds_alternative<cmd::Shutdown>(*second));
  EXPECT_EQ(commands.try_recv().error(), RecvError::disconnected);
}

// A driver thread of session "s1" on the fake, fed through the server's
// router as the stream threads would.
class DeepSeekThread : public DeepSeekSessionFixture {
 protected:
  // last_seq is the sequence number the driver counts as already seen; a higher one in a
  // subscribed message makes it recover. names are the slash commands it knows before any refresh.
  void start(std::int64_t last_seq = 5, std::unordered_set<std::string> names = {"plan"}) {
    auto [sender, receiver] = channel<DeepSeekDriverCommand>();
    commands_ = std::move(sender);
    wake_ = std::make_shared<DeepSeekDriverWake>();
    // The subscription is made here, on the test's thread, before the driver starts. A message
    // routed right after start() therefore waits for the driver instead of being lost.
    DeepSeekDriverContext context{
        .link = {.server = server_, .session_id = "s1", .events = event_sender_,
                 .runtime_mode = std::make_shared<DeepSeekRuntimeModeCell>(RuntimeMode::ask)},
        .commands = std::move(receiver),
        .subscription = subscribe_deepseek_events(server_->router(), "s1"),
        .wake = wake_,
        .command_names = std::move(names),
        .turn_ends = std::make_shared<DeepSeekTurnEnds>(),
        .last_seq = last_seq,
        .turn_running = false};
    // The lambda is mutable so that the captured context can be moved on into the driver, which
    // then owns the receiver and the subscription.
    thread_ = std::thread([context = std::move(context)]() mutable { run_deepseek_driver(std::move(context)); });
  }
  void route(const std::string& message) { route_deepseek_event(*server_->router(), parsed(message)); }
  // The thread has ended once its subscription left the router.
  bool ended() const { return server_->router()->subscriber_count("s1") == 0 && !thread_running(); }
  bool thread_running() const { return commands_ && commands_->is_connected(); }
  // May be called twice, by a test and again by the destructor, since joining a thread that is not
  // joinable would throw.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Closes the command channel first and then wakes the driver, so that it finds the channel
  // closed when it looks. The join has to happen before the members go, because destroying a
  // joinable std::thread ends the program. Without a start() there is no wake object to signal.
  ~DeepSeekThread() override {
    commands_.reset();
    if (wake_) wake_->signal();
    join();
  }
  // Events until `count` have come (10 s at most).
  std::vector<std::string> await_events(std::size_t count) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline)
      if (auto e = events_.recv_for(std::chrono::milliseconds(50))) seen.push_back(test_support::describe(*e));
    return seen;
  }

  std::optional<Sender<DeepSeekDriverCommand>> commands_;
  std::shared_ptr<DeepSeekDriverWake> wake_;
  std::thread thread_;
};

TEST_F(DeepSeekThread, ServerMessagesAreDispatchedByTheirBodyType) {
  serve(R"({"commands": [{"name": "review", "description": "Review"}, {"name": "review"}, {"name": "plan"}],
            "projections": {"title": "Recovered"}})");
  // With 5 as the known sequence number, lastSeq 5 is nothing new while 6 below starts a recovery.
  // A missing or fractional lastSeq, or one too large for a signed 64-bit number, starts none.
  start(5);
  // Dropped: no text type, a payload that is not an object or has no type,
  // unknown types, a subscribed at the known seq, remote events other than
  // a command change, a session event without an event.
  for (const char* dropped : {
           R"({"payload": {"sessionId": "s1"}})", R"({"type": "host/agent-error", "payload": 3})",
           R"({"type": "host/agent-error", "payload": {"sessionId": "s1", "type": 4}})",
           R"({"payload": {"sessionId": "s1", "type": "Host/agent-error"}})",
           R"({"payload": {"sessionId": "s1", "type": "session/subscribed", "lastSeq": 5}})",
           R"({"payload": {"sessionId": "s1", "type": "session/subscribed"}})",
           R"({"payload": {"sessionId": "s1", "type": "session/subscribed", "lastSeq": 9.5}})",
           R"({"payload": {"sessionId": "s1", "type": "session/subscribed", "lastSeq": 18446744073709551615}})",
           R"({"payload": {"sessionId": "s1", "type": "host/remote-event", "event": "agents/change"}})",
           R"({"payload": {"sessionId": "s1", "type": "session/event"}})",
           R"({"payload": {"sessionId": "s1", "type": "session/projection", "key": 1, "value": 2}})",
       })
    route(dropped);
  // From here on, each message yields one event. Messages are handled in the order they were
  // routed, so an event from one of the dropped ones would show up ahead of these and break the
  // comparison.
  route(R"({"payload": {"sessionId": "s1", "type": "session/projection", "key": "title", "value": " Hi "}})");
  // An empty message is text and is passed on as it is; the default wording is for a message that
  // is missing or, as in the next line, not text. The type that counts is the one in the payload,
  // not the outer "server-request".
  route(R"({"type": "server-request", "payload": {"type": "host/agent-error", "message": ""}})");
  route(R"({"payload": {"sessionId": "s1", "type": "host/agent-error", "message": 1}})");
  // Stream errors name no session, yet they still reach this session's driver.
  route(R"({"payload": {"type": "stream/error", "error": {"message": "mux lost"}}})");
  route(R"({"payload": {"type": "stream/error"}})");
  route(R"({"payload": {"sessionId": "s1", "type": "host/remote-event", "event": "commands/change"}})");
  // The recovery reads session.history, and the title found in its projections comes out as the
  // last expected event.
  route(R"({"payload": {"sessionId": "s1", "type": "session/subscribed", "lastSeq": 6}})");
  const std::vector<std::string> expected = {
      R"(autoTitleUpdated "Hi")",
      R"(error "")",
      R"(error "DeepSeek Harness agent failed")",
      R"(error "mux lost")",
      R"(error "DeepSeek Harness event stream failed")",
      R"(availableCommands [{"name":"review","description":"Review"},{"name":"review"},{"name":"plan"}])",
      R"(autoTitleUpdated "Recovered")",
  };
  EXPECT_EQ(await_events(expected.size()), expected);
  // Only the command refresh and the one recovery called the harness.
  EXPECT_EQ(methods(), (std::vector<std::string>{"commands/list", "session.history"}));
  // The refreshed names decide what runs as a command.
  std::filesystem::remove(log_path());
  // "review" was not among the names given to start(), so before the refresh this text would have
  // gone out as a plain prompt.
  commands_->send(cmd::Prompt{"/review all"});
  EXPECT_EQ(await_events(2), (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":"ran /review all"})"}));
}

TEST_F(DeepSeekThread, FailedRefreshAndRecoveryAreReported) {
  serve(R"({"rpc": {"commands/list": [)" + failing_answer("no agent") + "], \"session.history\": [" +
        failing_answer("no session") + "]}}");
  // With -1 as the known sequence number even lastSeq 0 is new, so the very first event of a
  // session can start a recovery.
  start(-1, {"plan"});
  route(R"({"payload": {"sessionId": "s1", "type": "host/remote-event", "event": "commands/change"}})");
  route(R"({"payload": {"sessionId": "s1", "type": "session/subscribed", "lastSeq": 0}})");
  EXPECT_EQ(await_events(2),
            (std::vector<std::string>{
                R"(error "DeepSeek Harness could not refresh its commands: DeepSeek Harness commands/list failed (x): no agent")",
                R"(error "DeepSeek Harness could not recover its event stream: DeepSeek Harness session.history failed (x): no session")"}));
  // The old names still hold.
  std::filesystem::remove(log_path());
  commands_->send(cmd::Prompt{"/plan"});
  // Waiting for the events also makes sure the call has been logged before the methods are read.
  EXPECT_EQ(await_events(2).size(), 2u);
  EXPECT_EQ(methods(), std::vector<std::string>{"commands/execute"});
}

TEST_F(DeepSeekThread, ProcessExitSendsTwoEventsAndStops) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"x({"type": "orvo/process-exited", "message": "DeepSeek Harness exited (exit code: 137)"})x",
       R"x(error "DeepSeek Harness exited (exit code: 137)")x"},
      {R"({"type": "orvo/process-exited", "message": null})", R"(error "DeepSeek Harness exited")"},
  };
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Starts a new driver thread on the same server for each case. The one before must have been
    // joined by then, because assigning to a joinable std::thread ends the program.
    start();
    route(std::string(R"({"type": "server-request", "rpcId": "x", "payload": )") + c.body + "}");
    EXPECT_EQ(await_events(2), (std::vector<std::string>{c.error, "processExited"}));
    // The driver returns by itself after processExited, with the command channel still open. Once
    // joined, its receiver and subscription are gone, which the checks below rely on.
    join();
    // Commands after the end go nowhere.
    EXPECT_FALSE(commands_->send(cmd::Prompt{"late"}));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(server_->router()->subscriber_count("s1"), 0u);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(DeepSeekThread, ClosingTheCommandChannelStopsIt) {
  serve();
  start();
  commands_.reset();
  // Closing the channel doesn't signal the wake object, so the driver is woken here to notice that
  // its commands have ended.
  wake_->signal();
  join();
  // Routed after the join, so no driver is left to turn it into an event, and routing to a session
  // without subscribers must do no harm.
  route(R"({"payload": {"sessionId": "s1", "type": "host/agent-error", "message": "after"}})");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace orvo::providers::deepseek
