// The real daemon with tests/fakes/fake_amp as the Amp program, driven over
// WebSocket as the desktop drives it.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "providers/amp/envelope.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/test_values.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The result includes the surrounding quotes, so it can be placed directly where a JSON value
// belongs. Nested use is fine: a line of JSON becomes one string inside the script.
std::string json_text(std::string_view text) { return json::to_string(json::Value(text)); }

// A script line that writes `line` with the thread id put in.
std::string out(const std::string& line) { return R"({"out":)" + json_text(line) + "}"; }

// `{thread}` is left in the text for the fake to fill in, because the id is not known when the
// script is written.
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"{thread}"})";

// Each test calls launch() first, since the client does not exist before it. Requests then go over
// the client, while the fake's log shows what reached the Amp program, so both ends of the daemon
// can be checked.
class AmpOverWebSocket : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, so the script is complete on disk
  // before the daemon, and through it the fake, can start.
  void launch(const std::string& script) {
    std::ofstream(home_.root() / "script.json") << script;
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.env = {"FAKE_AMP_SCRIPT=" + (home_.root() / "script.json").string(),
                                     "FAKE_AMP_LOG=" + log().string(),
                                     "FAKE_AMP_THREADS=" + (home_.root() / "threads").string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
  }
  // A sanitizer report in the daemon's error output fails the test even when every reply and event
  // looked right.
  void TearDown() override {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->err().text().find("Sanitizer"), std::string::npos) << daemon_->err().text();
  }

  // `cursor` is inserted as raw JSON: "null" begins a new thread, and an object continues an
  // existing one. It must not be quoted by the caller.
  static std::string start_command(const std::string& cursor = "null") {
    return R"({"type":"start","options":{"provider":"amp","binary":")" ORVO_FAKES_DIR
           R"(/fake_amp","cwd":"/tmp","mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,)"
           R"("providerCursor":)" +
           cursor + "}}";
  }
  // Each start gets a fresh runtime id. It is returned because later requests for the session have
  // to name the same pair.
  std::string start(const std::string& session, const std::string& cursor = "null") {
    const std::string runtime = new_uuid();
    EXPECT_EQ(error(client_->request(session, runtime, start_command(cursor))), "");
    return runtime;
  }
  // This checks only that the daemon accepted the prompt. The turn itself arrives later as events,
  // so a test has to wait for those before looking at results.
  void prompt(const std::string& session, const std::string& runtime, const std::string& text) {
    EXPECT_EQ(error(client_->request(session, runtime, R"({"type":"prompt","prompt":)" + json_text(text) + "}")), "");
  }

  // The events of `session`: kind and payload, in sequence order.
  std::vector<std::pair<std::string, json::Value>> events(const std::string& session) {
    std::vector<std::pair<std::string, json::Value>> seen;
    // This reads what the client has gathered so far and does not wait, so tests call kinds_until
    // first.
    for (const auto& e : client_->events) {
      if (e.field("sessionId") != session) continue;
      const auto* event = e.value.find("event");
      seen.emplace_back(event->find("kind")->as_string(), *event->find("payload"));
    }
    return seen;
  }
  // The kinds of the events of `session` up to the `nth` (from 1) of `kind`.
  std::vector<std::string> kinds_until(const std::string& session, std::string_view kind, std::size_t nth = 1) {
    // How many events come before the wanted one is not known, so the loop asks for one more each
    // time and stops at the first list that holds it. A list shorter than asked for means the next
    // event did not come, and more rounds would not help.
    for (std::size_t count = 1; count < 256; ++count) {
      auto seen = client_->events_of(session, count);
      if (seen.size() < count) break;
      std::vector<std::string> kinds;
      // Every round scans the list from its start, so the count of matches starts again too. For
      // the second turnFinished, the list ends with that event and includes the first one.
      std::size_t found = 0;
      for (std::size_t i = 0; i < count; ++i) {
        kinds.push_back(seen[i].second);
        if (seen[i].second == kind && ++found == nth) return kinds;
      }
    }
    // The failure is recorded without ending the test, and the caller gets an empty list.
    ADD_FAILURE() << "no event " << kind << " for " << session;
    return {};
  }

  fs::path log() const { return home_.root() / "amp.log"; }
  // The fake's log entries that hold `key`, once `count` of them exist.
  std::vector<json::Value> logged(std::string_view key, std::size_t count) const {
    const auto deadline = Clock::now() + 4 * kWait;
    std::vector<json::Value> found;
    while (Clock::now() < deadline) {
      // The file is read from the beginning in each round, so entries from the previous round
      // would be counted twice if they stayed.
      found.clear();
      std::ifstream in(log());
      // The fake may still be writing. A half-written line does not parse and is skipped, and a
      // later round picks it up when whole.
      for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line); value && value->find(key)) found.push_back(std::move(*value));
      if (found.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    // After the deadline the entries found so far are returned without a failure, so callers that
    // need an exact number check the size.
    return found;
  }
  std::vector<std::string> prompts_received() const {
    std::vector<std::string> texts;
    // A count of 0 is met after one reading, so there is no waiting here. The turns must have
    // finished before this is called.
    for (const auto& entry : logged("stdin", 0)) {
      // The logged value is a string holding the line the fake received, so it has to be parsed a
      // second time to reach the message.
      auto line = json::parse(entry.find("stdin")->as_string());
      texts.push_back(line->find("message")->find("content")->as_array()[0].find("text")->as_string());
    }
    return texts;
  }

  // forkProviderSession for an Amp thread; the new cursor, or the error.
  Result<json::Value> fork(const std::string& thread, std::uint64_t turns) {
    // The session and runtime ids are new ones, as a fork names its thread directly and needs no
    // running session.
    auto answer = client_->request(new_uuid(), new_uuid(),
                                   R"({"type":"forkProviderSession","request":{"provider":"amp","binary":")" ORVO_FAKES_DIR
                                   R"(/fake_amp","cwd":"/tmp","thread_id":)" +
                                       json_text(thread) + R"(,"turn_count":)" + std::to_string(turns) + "}}");
    if (auto text = error(answer); !text.empty()) return fail(text);
    const json::Value& body = payload(answer);
    // The cursor is accepted either at the top of the payload or inside `result`. The second
    // pointer is null when there is no such field, hence the check in the loop.
    for (const auto* at : {&body, body.find("result")}) {
      if (at && at->find("cursor")) return *at->find("cursor");
    }
    return fail("no cursor in " + json::to_string(body));
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and last the
  // home directory whose files the daemon uses.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(AmpOverWebSocket, ANewTaskRunsATurnAndGetsItsTitle) {
  // The key "look" is the prompt that sets off these lines. They run through one whole turn: init,
  // a tool call, its result, an answer with usage, and the closing result.
  const std::string tool_turn =
      R"({"title":"Fake Amp title","user":{"look":[)" + out(kInit) + "," +
      out(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"Read","input":{"path":"a.txt"}}],"stop_reason":"tool_use"},"parent_tool_use_id":null})") +
      "," + out(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"text of a"}]}})") +
      "," +
      out(R"({"type":"assistant","message":{"content":[{"type":"text","text":"It says text."}],"usage":{"input_tokens":40,"output_tokens":2},"stop_reason":"end_turn"}})") +
      "," + out(R"({"type":"result","subtype":"success","is_error":false})") + "]}}";
  launch(tool_turn);
  const std::string session = new_uuid();
  const std::string runtime = start(session);
  prompt(session, runtime, "look");
  // turnStarted precedes connected because a new thread has no id until the init line arrives. The
  // tool call and its result give one richActivity each, and the answer gives usageUpdated before
  // its textDelta.
  EXPECT_EQ(kinds_until(session, "autoTitleUpdated"),
            (std::vector<std::string>{"turnStarted", "connected", "richActivity", "richActivity", "usageUpdated",
                                      "textDelta", "turnFinished", "autoTitleUpdated"}));
  const auto seen = events(session);
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen[1].second.find("provider")->as_string(), "amp");
  const auto& call = seen[2].second;
  const auto& result = seen[3].second;
  // The shared id lets the two activities be joined: the first opens the tool call as incomplete,
  // and the second completes it.
  EXPECT_EQ(call.find("source_id")->as_string(), "tu1");
  EXPECT_EQ(result.find("source_id")->as_string(), "tu1");
  EXPECT_FALSE(call.find("complete")->as_bool());
  EXPECT_TRUE(result.find("complete")->as_bool());
  // The context size is input plus output tokens, 40 + 2 = 42.
  EXPECT_EQ(json::to_string(seen[4].second), R"({"contextTokens":42,"contextWindow":null})");
  EXPECT_TRUE(seen[6].second.find("success")->as_bool());
  EXPECT_EQ(json::to_string(seen[7].second), R"("Fake Amp title")");
}

TEST_F(AmpOverWebSocket, SteeringDuringALongTurn) {
  // The pause of 1.5 seconds keeps the turn open, so the steer request arrives while it is still
  // running.
  launch(R"({"user":{"long":[{"sleep":1.5},{"echo_reply":true}]},"steer":[]})");
  const std::string session = new_uuid();
  const std::string runtime = start(session);
  prompt(session, runtime, "long");
  EXPECT_EQ(error(client_->request(session, runtime, R"({"type":"steer","prompt":"nudge"})")), "");
  const auto kinds = kinds_until(session, "steerAccepted");
  EXPECT_EQ(kinds.front(), "turnStarted");
  bool logged_steer = false;
  // Two lines are awaited, the prompt and the steer. One of them must carry the steer flag, which
  // shows that the text reached Amp as a steer and not as another prompt.
  for (const auto& entry : logged("stdin", 2))
    logged_steer |= entry.find("stdin")->as_string().find(R"("steer":true)") != std::string::npos;
  EXPECT_TRUE(logged_steer);
}

TEST_F(AmpOverWebSocket, AForkCarriesTheKeptTurnsIntoANewThread) {
  // A fixed thread id lets the fork below name its source. No turns are scripted, so the fake
  // answers each prompt with an echo.
  launch(R"({"thread":"T-source"})");
  const std::string source = new_uuid();
  const std::string runtime = start(source);
  prompt(source, runtime, "one");
  // The next prompt waits for this turn to finish, so the thread holds "one" and its answer before
  // "two" is added.
  kinds_until(source, "turnFinished", 1);
  prompt(source, runtime, "two");
  kinds_until(source, "turnFinished", 2);

  auto cursor = fork("T-source", 1);
  ASSERT_TRUE(cursor) << cursor.error().message();
  const std::string new_thread = cursor->find("threadId")->as_string();
  EXPECT_NE(new_thread, "T-source");
  const auto* context = cursor->find("forkContext");
  ASSERT_TRUE(context && context->is_string());
  // One kept turn means the prompt and its answer, so "echo: one" must be there while "two" is cut
  // off.
  EXPECT_NE(context->as_string().find(R"("text":"one")"), std::string::npos);
  EXPECT_NE(context->as_string().find(R"("text":"echo: one")"), std::string::npos);
  EXPECT_EQ(context->as_string().find(R"("text":"two")"), std::string::npos);

  const std::string branch = new_uuid();
  const std::string branch_runtime = start(branch, json::to_string(*cursor));
  prompt(branch, branch_runtime, "three");
  const auto kinds = kinds_until(branch, "turnFinished");
  // The continued thread is announced by the launch, first.
  EXPECT_EQ(kinds.front(), "connected");
  EXPECT_EQ(events(branch).front().second.find("threadId")->as_string(), new_thread);
  prompt(branch, branch_runtime, "four");
  kinds_until(branch, "turnFinished", 2);
  // Both threads write to the same log, so the four prompts are "one", "two", "three" and "four",
  // at indexes 0 to 3.
  const auto texts = prompts_received();
  ASSERT_EQ(texts.size(), 4u);
  // The history goes to the new thread wrapped around its first prompt. The next prompt is sent
  // plain, since Amp has the context by then and repeating it would add the old turns again.
  EXPECT_EQ(texts[2], providers::amp::build_amp_branch_prompt(context->as_string(), "three"));
  EXPECT_EQ(texts[3], "four");

  // The inherited turn counts: turn 2 of the branch is "three".
  auto again = fork(new_thread, 2);
  ASSERT_TRUE(again) << again.error().message();
  // The first prompt of the branch is stored with the whole context inside it. The marker must be
  // gone here, which shows that it was unfolded before the cut and not simply copied.
  const auto& inherited = again->find("forkContext")->as_string();
  EXPECT_NE(inherited.find(R"("text":"one")"), std::string::npos);
  EXPECT_NE(inherited.find(R"("text":"three")"), std::string::npos);
  EXPECT_EQ(inherited.find("ORVO_AMP_BRANCH_CONTEXT_V1"), std::string::npos);
  EXPECT_EQ(inherited.find(R"("text":"four")"), std::string::npos);
  // The branch has the turns "one", "three" and "four", so a request for 4 is one too many.
  EXPECT_EQ(fork(new_thread, 4).error().message(), "Amp has only 3 native turns, but Orvo needs 4");
}

TEST_F(AmpOverWebSocket, AContinuedThreadIsAnnouncedBeforeAnythingElse) {
  // The fake writes an error and exits at launch without an init line, so the thread id in the
  // connected event can only come from the cursor.
  launch(R"({"start":[{"err":"Error: warming up"},{"exit":1}]})");
  const std::string session = new_uuid();
  start(session, R"({"provider":"amp","threadId":"T-abc"})");
  const auto kinds = kinds_until(session, "error");
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "connected");
  EXPECT_EQ(json::to_string(events(session)[0].second), R"({"provider":"amp","threadId":"T-abc"})");
  // An id that starts with a dash could be taken for an option on the command line. It is refused
  // in the reply to the start request itself, not by a later event.
  EXPECT_EQ(error(client_->request(new_uuid(), new_uuid(), start_command(R"({"provider":"amp","threadId":"-x"})"))),
            "invalid Amp thread ID");
}

TEST_F(AmpOverWebSocket, ClosingTheSessionLeavesNoProcessBehind) {
  // The fake ignores the end of its input and has a child in a session of its own. Closing the
  // pipe is therefore not enough, and a signal to the fake's process group would miss the child.
  launch(R"({"start":[{"setsid_child":true}],"eof":"ignore"})");
  const std::string session = new_uuid();
  const std::string runtime = start(session);
  // Both log entries are awaited before the session is closed; otherwise the close could come
  // before the child exists, and the test would prove nothing about it.
  const auto started = logged("argv", 1);
  const auto children = logged("child", 1);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(children.size(), 1u);
  const auto fake = static_cast<pid_t>(started[0].find("pid")->as_u64());
  const auto child = static_cast<pid_t>(children[0].find("child")->as_u64());
  EXPECT_EQ(error(client_->request(session, runtime, R"({"type":"closeSession"})")), "");
  // The reply to closeSession does not show that the processes have ended, so each one is waited
  // for by its pid.
  EXPECT_TRUE(wait_gone(fake));
  EXPECT_TRUE(wait_gone(child));
}

}  // namespace
}  // namespace orvo::e2e
