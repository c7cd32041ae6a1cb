// The daemon core end to end: the real daemon process, with the scripted
// fake agent behind every provider, driven over WebSocket.

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/scripted_provider.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The provider and mode are pasted in without JSON escaping, so both must be plain words. An
// unknown provider goes through unchanged, which the refusal test relies on when it asks for
// "deepseek".
std::string start_command(std::string_view provider, std::string_view mode = "auto") {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) +
         R"(","binary":"/usr/bin/agent","cwd":"/w","mode":")" + std::string(mode) +
         R"(","interactionMode":"build","computerUseEnabled":false}})";
}

// gtest builds a new fixture object for each test, so home, daemon and ids are not shared between
// tests. The daemon is already up and ready when a test body begins. Tests read the agents' side
// from the log the fakes write and the clients' side over WebSocket.
class CoreEndToEnd : public ::testing::Test {
 protected:
  // Starts a daemon on home_ with extra arguments and stores the ready line that clients connect
  // with. The log path goes in through the environment, so calls() and fakes() read the same log.
  // A fatal failure here during SetUp keeps gtest from running the test body.
  void launch(std::vector<std::string> args = {}) {
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON,
                             .args = std::move(args),
                             .env = {"ORVO_SCRIPTED_AGENT_LOG=" + log().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
  }
  void SetUp() override { launch(); }

  fs::path log() const { return home_.root() / "agent.log"; }
  // Read afresh from the log, so the result is a snapshot. A start alone adds nothing here: the
  // refusal test expects this list empty while its agent is already running.
  std::vector<json::Value> calls() const { return test_support::scripted_calls(log()); }
  // The pid of each fake started so far, in start order.
  std::vector<pid_t> fakes() const {
    std::vector<pid_t> pids;
    for (const auto& open : test_support::scripted_opens(log())) {
      pids.push_back(static_cast<pid_t>(open.find("pid")->as_u64()));
    }
    return pids;
  }

  // Members are destroyed in reverse order, so the daemon object goes before the home it was
  // given. Keep home_ declared above daemon_.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  const std::string session_ = new_uuid();
  const std::string runtime_ = new_uuid();
};

TEST_F(CoreEndToEnd, ASessionRunsForEveryClientAndEndsWithItsOwnRuntime) {
  Client starter(ready_), watcher(ready_);
  auto started = starter.request(session_, runtime_, start_command("claude"));
  ASSERT_EQ(error(started), "") << started.text;
  EXPECT_EQ(payload(started).find("type")->as_string(), "started");
  ASSERT_EQ(fakes().size(), 1u);
  // Kept by pid, because the later checks must follow this one process through a refused close and
  // a real one.
  const pid_t fake = fakes()[0];

  const std::string other_runtime = new_uuid();
  // The watcher attaches under a runtime id of its own, yet the reply names the starter's runtime:
  // attaching does not take the session over. It happens before the prompt, so the watcher sees
  // the same events from number 1.
  auto attached = watcher.request(session_, other_runtime, R"({"type":"attachSession"})");
  EXPECT_EQ(payload(attached).find("runtimeId")->as_string(), runtime_) << attached.text;

  auto prompted = starter.request(session_, runtime_, R"({"type":"prompt","prompt":"hello"})");
  EXPECT_EQ(error(prompted), "") << prompted.text;
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, "turnStarted"}, {2, "textDelta"}, {3, "turnFinished"}};
  EXPECT_EQ(starter.events_of(session_, 3), expected);
  EXPECT_EQ(watcher.events_of(session_, 3), expected);

  // Another runtime cannot close it.
  EXPECT_EQ(error(watcher.request(session_, other_runtime, R"({"type":"closeSession"})")), "");
  // The foreign close was answered without an error, so the reply cannot show that it had no
  // effect. The living process and the unchanged runtime do.
  EXPECT_FALSE(process_gone(fake));
  EXPECT_EQ(watcher.attached_runtime(session_).as_string(),
            runtime_);

  EXPECT_EQ(error(starter.request(session_, runtime_, R"({"type":"closeSession"})")), "");
  // The end of the process is waited for, since the reply to the close need not come after it.
  EXPECT_TRUE(wait_gone(fake));
  EXPECT_TRUE(watcher.attached_runtime(session_).is_null());
}

// No terminal ever opens here: opening and writing are refused, and so is
// resizing one that is not running, but closing it is already done.
TEST_F(CoreEndToEnd, TerminalCommandsForATerminalThatIsNotRunning) {
  Client client(ready_);
  // The terminal's id takes the place of the session id in the requests below, and the refusals
  // quote it back.
  const std::string terminal = new_uuid(), not_running = "daemon terminal " + terminal + " is not running";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"type":"openTerminal","cwd":"/tmp","cols":80,"rows":24})",
       "error: daemon terminals are not supported on this platform"},
      {R"({"type":"writeTerminal","data":"aGk="})", "error: " + not_running},
      {R"({"type":"resizeTerminal","cols":100,"rows":30})", "error: " + not_running},
      {R"({"type":"closeTerminal"})", "ack"},
  };
  // Folds a reply into one string, so one comparison covers both outcomes: a refusal becomes
  // "error: " plus its text, a success the type of its payload, such as "ack" for closeTerminal.
  auto answer = [](const Message& reply) {
    return error(reply).empty() ? payload(reply).find("type")->as_string() : "error: " + error(reply);
  };
  // The second round uses the same terminal id. It would differ if the refused open had left a
  // terminal behind, or if closing one that is not running worked just once.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [command, expected] : cases) {
      EXPECT_EQ(answer(client.request(terminal, runtime_, command)), expected) << command;
    }
  }
}

TEST_F(CoreEndToEnd, RefusedCommandsNeverReachTheAgent) {
  Client client(ready_);
  const std::string idle = new_uuid();
  // A session must be running, or the later rows would fail as "not running" before reaching the
  // check they are meant for.
  ASSERT_EQ(error(client.request(session_, runtime_, start_command("codex"))), "");
  const std::string outdated = new_uuid();
  struct Case {
    std::string session, runtime, command, error;
  };
  // The rows cover an idle session, a runtime that does not own the session, two operations this
  // transport lacks, two malformed keys (a bare string, and an object without providerId) and an
  // unknown mode. Error texts are compared in full.
  const Case cases[] = {
      {idle, runtime_, R"({"type":"prompt","prompt":"x"})", "daemon session " + idle + " is not running"},
      {session_, outdated, R"({"type":"prompt","prompt":"x"})",
       "daemon session " + session_ + " belongs to runtime " + runtime_ + ", not " + outdated},
      {session_, runtime_, R"({"type":"rollback","turns":1})",
       "conversation rollback is not supported by this provider transport"},
      {session_, runtime_, R"({"type":"fork","turnsToRemove":1})",
       "conversation forking is not supported by this provider transport"},
      {session_, runtime_, R"({"type":"stopBackgroundWork","key":"process","controlId":"c"})",
       "invalid background-work key"},
      {session_, runtime_, R"({"type":"stopBackgroundWork","key":{"kind":"process"},"controlId":"c"})",
       "invalid background-work key"},
      {session_, runtime_, R"({"type":"applyOptions","options":{"mode":"fullaccess","interactionMode":"build"}})",
       R"(invalid protocol enum value "fullaccess")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(client.request(c.session, c.runtime, c.command)), c.error) << c.command;
  }
  // The log keeps growing, so this must be checked before the accepted commands below add their
  // entries.
  EXPECT_TRUE(calls().empty());

  // Both spellings of a key reach the agent as the same key.
  for (std::string_view key : {R"(["process","job-7"])", R"({"providerId":"job-7","kind":"process","note":1})"}) {
    auto reply = client.request(session_, runtime_,
                                R"({"type":"stopBackgroundWork","key":)" + std::string(key) + R"(,"controlId":"c"})");
    EXPECT_EQ(error(reply), "") << key;
  }
  // The fake logs as it reads; a later answered prompt shows both were read.
  ASSERT_EQ(error(client.request(session_, runtime_, R"({"type":"prompt","prompt":"x"})")), "");
  client.events_of(session_, 3);
  auto logged = calls();
  // Two stop commands and one prompt. The first two entries must be equal although one key was
  // sent as an array and the other as an object with its members swapped and an extra "note".
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], logged[1]);
  EXPECT_EQ(logged[0].find("key")->find("providerId")->as_string(), "job-7");

  // A start that fails still ends the runtime that ran before.
  const pid_t fake = fakes()[0];
  EXPECT_EQ(error(client.request(session_, runtime_, start_command("deepseek"))),
            R"(invalid protocol enum value "deepseek")");
  EXPECT_TRUE(wait_gone(fake));
  EXPECT_TRUE(client.attached_runtime(session_).is_null());
}

TEST_F(CoreEndToEnd, ASlowOpenDoesNotHoldUpAnotherSession) {
  Client client(ready_);
  const std::string slow_session = new_uuid(), quick_session = new_uuid();
  // Amp sessions of this daemon take two seconds to open.
  const std::string slow = client.send(slow_session, new_uuid(), start_command("amp"));
  const std::string quick = client.send(quick_session, runtime_, start_command("claude"));
  const std::string prompt = client.send(quick_session, runtime_, R"({"type":"prompt","prompt":"go"})");
  std::vector<std::string> order;
  // Events arrive mixed in with the replies, so other message types are skipped and just the order
  // of responses is recorded. If no message comes, the assertion ends the test instead of looping
  // on.
  while (order.size() < 3) {
    auto message = client.next();
    ASSERT_TRUE(message);
    if (message->type() != "response") continue;
    EXPECT_EQ(error(*message), "") << message->text;
    order.push_back(message->field("requestId"));
  }
  // The slow start was sent first but must be answered last. The prompt's reply also has to come
  // before it, so the quick session is usable while the other is still opening.
  EXPECT_EQ(order, (std::vector<std::string>{quick, prompt, slow}));
}

TEST_F(CoreEndToEnd, TheParentsEndStopsEveryAgentAndTheDaemon) {
  Sleeper parent;
  // Needed before launch: assigning a new unique_ptr value destroys the old daemon after the new
  // one has been constructed, so two daemons would share the home for a while.
  daemon_.reset();
  launch({"--parent-pid", std::to_string(parent.pid())});
  Client client(ready_);
  for (int i = 0; i < 3; ++i) {
    // Fresh ids on each pass give three separate sessions, so three agents have to be stopped.
    ASSERT_EQ(error(client.request(new_uuid(), new_uuid(), start_command("codex"))), "");
  }
  auto pids = fakes();
  ASSERT_EQ(pids.size(), 3u);
  // Shows the agents alive first, so that their end below can be put down to the parent's.
  for (pid_t pid : pids) EXPECT_FALSE(process_gone(pid));

  parent.kill_unreaped();
  // No client asked for a shutdown and no signal was sent to the daemon; it must notice the
  // parent's end and exit with status 0.
  EXPECT_EQ(daemon_->wait_exit(), 0);
  for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid)) << pid;
}

// The real daemon binary with its own launcher table, Claude Code's row
// running tests/fakes/fake_claude.
class ClaudeEndToEnd : public ::testing::Test {
 protected:
  // Called by each test, not by SetUp, because the script differs. The temporary stream is closed
  // at the end of its statement, so the script is complete on disk before the daemon starts.
  void launch(const std::string& script) {
    std::ofstream(home_.root() / "script.json") << script;
    fs::create_directories(home_.root() / "claude");
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.env = {"FAKE_CLAUDE_SCRIPT=" + (home_.root() / "script.json").string(),
                                     "FAKE_CLAUDE_LOG=" + log().string(),
                                     "CLAUDE_CONFIG_DIR=" + (home_.root() / "claude").string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
  }
  // ORVO_FAKES_DIR is a string literal that the compiler joins with its neighbours. The home path
  // is pasted in unescaped, so it must hold no quotation mark or backslash.
  std::string start() const {
    return R"({"type":"start","options":{"provider":"claude","binary":")" ORVO_FAKES_DIR
           R"(/fake_claude","cwd":")" +
           home_.root().string() + R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})";
  }
  fs::path log() const { return home_.root() / "claude.log"; }
  // The fake's log entries that hold `key`, once `count` of them exist.
  std::vector<json::Value> logged(std::string_view key, std::size_t count) const {
    // Reads the whole log again on each pass until enough entries match or the time is up. At the
    // deadline it returns what it has, so callers must check the size; it can also return more
    // than `count`.
    const auto deadline = Clock::now() + 4 * kWait;
    std::vector<json::Value> found;
    while (Clock::now() < deadline) {
      // Without this, entries from the previous pass would be counted again.
      found.clear();
      std::ifstream in(log());
      for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line); value && value->find(key)) found.push_back(std::move(*value));
      if (found.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  const std::string session_ = new_uuid();
  const std::string runtime_ = new_uuid();
};

TEST_F(ClaudeEndToEnd, APromptRunsToAFinishedTurnWithoutGaps) {
  launch("{}");
  Client client(ready_);
  auto started = client.request(session_, runtime_, start());
  ASSERT_EQ(error(started), "") << started.text;
  EXPECT_EQ(error(client.request(session_, runtime_, R"({"type":"prompt","prompt":"hello"})")), "");
  // One numbering runs through the whole list. Comparing number and kind together catches a lost,
  // repeated or reordered event, not just a wrong total.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, "connected"},    {2, "turnStarted"},   {3, "availableCommands"}, {4, "textDelta"},
      {5, "usageUpdated"}, {6, "usageUpdated"}, {7, "connected"},          {8, "turnFinished"}};
  EXPECT_EQ(client.events_of(session_, 8), expected);
}

TEST_F(ClaudeEndToEnd, ClosingTheSessionLeavesNoProcessBehind) {
  // A child that ignores the end of its input and keeps a tool shell in a
  // session of its own.
  launch(R"({"start": [{"setsid_child": true}], "eof": "ignore"})");
  Client client(ready_);
  ASSERT_EQ(error(client.request(session_, runtime_, start())), "");
  // Waiting for both log entries before the close makes sure that the fake and its child exist;
  // otherwise the checks for their end could pass with nothing to stop.
  const auto started = logged("argv", 1);
  const auto children = logged("child", 1);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(children.size(), 1u);
  const auto fake = static_cast<pid_t>(started[0].find("pid")->as_u64());
  const auto child = static_cast<pid_t>(children[0].find("child")->as_u64());
  EXPECT_EQ(error(client.request(session_, runtime_, R"({"type":"closeSession"})")), "");
  EXPECT_TRUE(wait_gone(fake));
  // setsid gives the child its own session and process group, so a signal to the fake's group
  // would not reach it. The daemon has to find it another way.
  EXPECT_TRUE(wait_gone(child));
}

// A fake's script action that writes `line` to its standard output.
std::string out_action(const std::string& line) { return R"({"out":)" + json::to_string(json::Value(line)) + "}"; }

// The first event of `session` of that kind, once it arrived.
std::optional<json::Value> event_of(Client& client, const std::string& session, std::string_view kind,
                                    std::size_t skip = 0) {
  // Each pass searches the events received so far, then waits for one more of this session. It
  // gives up when no further event comes, or after 63 passes.
  for (std::size_t seen = 1; seen < 64; ++seen) {
    std::size_t found = 0;
    for (const auto& e : client.events) {
      const auto* event = e.value.find("event");
      if (e.field("sessionId") != session || !event || event->find("kind")->as_string() != kind) continue;
      // Matches are counted from zero: with skip 1 the first match compares 0 and is passed over,
      // the second compares 1 and is returned. The count restarts with each pass because the
      // search does too.
      if (found++ == skip) return *event;
    }
    if (client.events_of(session, seen).size() < seen) break;
  }
  return std::nullopt;
}

TEST_F(ClaudeEndToEnd, AnsweredQuestionsGoBackWithTheToolInput) {
  // Kept apart because the reply to the agent must repeat it. The second question leaves out
  // header and multiSelect to exercise the defaults.
  const std::string input =
      R"({"questions":[{"question":"Which colours?","header":"Colours","multiSelect":true,)"
      R"("options":[{"label":"Red"},{"label":"Blue"}]},{"question":"Size?","options":[{"label":"S"}]}]})";
  launch(R"({"user":{"ask":[)" +
         out_action(R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool",)"
                    R"("tool_name":"AskUserQuestion","input":)" +
                    input + "}}") +
         "]}}");
  Client client(ready_);
  ASSERT_EQ(error(client.request(session_, runtime_, start())), "");
  EXPECT_EQ(error(client.request(session_, runtime_, R"({"type":"prompt","prompt":"ask"})")), "");
  auto asked = event_of(client, session_, "userInputRequested");
  ASSERT_TRUE(asked);
  // The question's text serves as its id. The missing header becomes "Question 2", from its
  // position counted from one, and the missing multiSelect becomes false.
  EXPECT_EQ(json::to_string(*asked->find("payload")),
            R"({"requestId":"q1","questions":[{"id":"Which colours?","header":"Colours","question":"Which colours?",)"
            R"("options":[{"label":"Red"},{"label":"Blue"}],"multiSelect":true},{"id":"Size?","header":"Question 2",)"
            R"("question":"Size?","options":[{"label":"S"}],"multiSelect":false}]})");
  const std::string answer =
      R"({"type":"respondUserInput","requestId":"q1","answers":[{"questionId":"Which colours?","answers":["Red","Blue"]},)"
      R"({"questionId":"Size?","answers":["S"]}]})";
  EXPECT_EQ(error(client.request(session_, runtime_, answer)), "");
  // The same id again finds nothing pending; the prompt after it shows
  // that nothing was written in between.
  EXPECT_EQ(error(client.request(session_, runtime_, answer)), "");
  EXPECT_EQ(error(client.request(session_, runtime_, R"({"type":"prompt","prompt":"next"})")), "");
  // The expected lines are the first prompt, the one answer and the second prompt. Had the
  // repeated answer been written too, it would stand third, where "next" is looked for.
  const auto written = logged("stdin", 3);
  ASSERT_EQ(written.size(), 3u);
  const auto line = json::parse(written[1].find("stdin")->as_string());
  ASSERT_TRUE(line);
  // Dropping the closing brace of the input lets "answers" be added as its last member. The
  // multiple choice goes back as an array, the single one as the plain string "S". The text is
  // compared, so member order counts.
  EXPECT_EQ(json::to_string(*line),
            R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
            R"({"behavior":"allow","updatedInput":)" +
                input.substr(0, input.size() - 1) +
                R"(,"answers":{"Which colours?":["Red","Blue"],"Size?":"S"}}}}})");
  EXPECT_NE(written[2].find("stdin")->as_string().find(R"("text":"next")"), std::string::npos);
}

TEST_F(ClaudeEndToEnd, StoppingBackgroundWorkAsksClaudeAndShowsTheAnswer) {
  // Claude Code answers every control request it gets with success.
  launch(R"({"user":{"bg":[)" +
         out_action(R"({"type":"system","subtype":"task_started","task_id":"t9","description":"Sleep",)"
                    R"("tool_use_id":"tu","is_backgrounded":true})") +
         R"(]},"control_request":[)" +
         out_action(R"({"type":"control_response","response":{"subtype":"success","request_id":"{request_id}",)"
                    R"("response":{}}})") +
         "]}");
  Client client(ready_);
  ASSERT_EQ(error(client.request(session_, runtime_, start())), "");
  EXPECT_EQ(error(client.request(session_, runtime_, R"({"type":"prompt","prompt":"bg"})")), "");
  const auto started = event_of(client, session_, "backgroundWork");
  ASSERT_TRUE(started);
  const auto& item = *started->find("payload");
  EXPECT_EQ(json::to_string(*item.find("key")), R"({"kind":"process","providerId":"t9"})");
  EXPECT_EQ(json::to_string(*item.find("status")), R"("running")");
  EXPECT_EQ(json::to_string(*item.find("canStop")), "true");

  EXPECT_EQ(error(client.request(session_, runtime_,
                                 R"({"type":"stopBackgroundWork","key":{"kind":"process","providerId":"t9"},)"
                                 R"("controlId":"t9"})")),
            "");
  // The first backgroundWork event is still in the client's list, so skip 1 picks the one after
  // it. It must carry the same key, now stopped and no longer stoppable.
  const auto stopped = event_of(client, session_, "backgroundWork", 1);
  ASSERT_TRUE(stopped);
  const auto& answer = *stopped->find("payload");
  EXPECT_EQ(json::to_string(*answer.find("type")), R"("upsert")");
  EXPECT_EQ(json::to_string(*answer.find("key")), R"({"kind":"process","providerId":"t9"})");
  EXPECT_EQ(json::to_string(*answer.find("status")), R"("stopped")");
  EXPECT_EQ(json::to_string(*answer.find("canStop")), "false");

  std::optional<json::Value> request;
  // The stop request is found by its subtype, not its position, so other control requests in the
  // log do not disturb the search. Lines without a "request" member, such as the prompt, are
  // passed over.
  for (const auto& entry : logged("stdin", 2))
    if (auto line = json::parse(entry.find("stdin")->as_string()); line && line->find("request"))
      if (const auto* sub = line->find("request")->find("subtype"); sub && sub->as_string() == "stop_task")
        request = std::move(*line);
  ASSERT_TRUE(request);
  // The id sent to the agent is one the daemon made, with its own prefix, and not the client's
  // controlId "t9".
  EXPECT_TRUE(request->find("request_id")->as_string().starts_with("orvo-"));
  EXPECT_EQ(json::to_string(*request->find("request")->find("task_id")), R"("t9")");
}

}  // namespace
}  // namespace orvo::e2e
