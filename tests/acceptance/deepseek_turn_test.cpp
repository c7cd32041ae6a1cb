// A DeepSeek Harness task in the real daemon, against tests/fakes/fake_dsh
// scripted to push a turn's session events, approval and question requests
// and job lists after a prompt: what a client sees over WebSocket, and what
// the fake is answered.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A session event of the fake's session as the mux stream carries it.
std::string session_event(const std::string& event, const std::string& view = {}) {
  // `event` and `view` are raw JSON. The view goes beside the event, not inside it, and is left
  // out when empty. The session id has to equal the one in the cursor that start() resumes.
  return R"({"type":"server-event","payload":{"sessionId":"ds-1","type":"session/event","event":)" + event +
         (view.empty() ? "" : R"(,"view":)" + view) + "}}";
}

// `rpc_id` comes back twice: as the requestId the client sees and as the first word of an entry in
// answers().
std::string server_request(const std::string& rpc_id, const std::string& body) {
  return R"({"type":"server-request","rpcId":")" + rpc_id + R"(","payload":)" + body + "}";
}

// Fixture whose daemon is started by the test body through start() and not by a SetUp, because
// each test has its own script. What the client sees is read with events_of() from an index taken
// by seen(); what the fake was told is read from its log with answers().
class DeepSeekTurnsOverWebSocket : public ::testing::Test {
 protected:
  // Starts the daemon with the fake scripted by `script` (JSON text) and
  // resumes the fake's session in mode ask.
  void start(const std::string& script) {
    fs::create_directories(dir_.path() / "work");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the daemon is made.
    std::ofstream(dir_.path() / "script.json") << script;
    daemon_ = std::make_unique<e2e::DaemonProcess>(
        daemon_home_, e2e::DaemonOptions{.env = {"FAKE_DSH_LOG=" + log_path().string(),
                                                 "FAKE_DSH_SCRIPT=" + (dir_.path() / "script.json").string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
    const std::string command = R"({"type":"start","options":{"provider":"deepSeek","binary":")" +
                                std::string(ORVO_FAKES_DIR) + R"(/fake_dsh","cwd":")" + (dir_.path() / "work").string() +
                                R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,)"
                                R"("providerCursor":{"provider":"deepSeek","sessionId":"ds-1"}}})";
    ASSERT_EQ(client_->request(session_, runtime_, command), "");
    // Waiting for this event keeps the opening's events out of the range of a test that calls
    // seen() right after start().
    ASSERT_TRUE(client_->wait_kind(session_, "availableCommands")) << client_->describe(session_);
  }

  void TearDown() override {
    // The session is closed before the daemon is stopped. The answer is ignored, since the task
    // may have failed to start. Without a ready daemon there is no client.
    if (client_) (void)client_->request(session_, runtime_, R"({"type":"closeSession"})");
    if (!daemon_) return;
    expect_stop_leaves_none(*daemon_, "FAKE_DSH_LOG=" + log_path().string());
    expect_no_sanitizer_report(daemon_.get());
  }

  fs::path log_path() const { return dir_.path() / "fake.log"; }

  // An accepted request is answered with an empty string; anything else fails the test and prints
  // the command.
  void command(const std::string& text) { ASSERT_EQ(client_->request(session_, runtime_, text), "") << text; }
  // The text is pasted into JSON as it is, so it must hold no quotes or backslashes.
  void prompt(const std::string& text) { command(R"({"type":"prompt","prompt":")" + text + R"("})"); }

  // The "result" of every answer the fake was sent on /api/respond, in order,
  // as "RPCID RESULT".
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      // Lines that do not parse, perhaps half written, are skipped, as are other log entries and
      // calls to other paths.
      if (!value || text_at(*value, {"event"}) != "request" || text_at(*value, {"path"}) != "/api/respond") continue;
      const auto* result = member_at(*value, {"body", "result"});
      // A "-" stands for an answer without a result, so it still counts and keeps its place.
      out.push_back(text_at(*value, {"body", "rpcId"}) + " " + (result ? json::to_string(*result) : "-"));
    }
    return out;
  }
  // Polls the log for up to 30 s and looks once more at the end. More answers than asked for also
  // satisfy it, so a test that must rule out surplus answers has to compare the size itself.
  bool answered(std::size_t count) const {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (answers().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return answers().size() >= count;
  }

  // Events of kind `kind` from the `from`th on.
  std::vector<Event> events_of(std::string_view kind, std::size_t from = 0) {
    // Returns copies, so the result stays as it was while the client goes on collecting events.
    std::vector<Event> out;
    const auto& all = client_->events(session_);
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].kind == kind) out.push_back(all[i]);
    return out;
  }
  // The index of the next event to arrive; taken before a prompt, it marks where the turn begins.
  std::size_t seen() { return client_->events(session_).size(); }

  test_support::TempDir dir_{"orvo-deepseek-turns"};
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  // The client's id for the task. The harness knows the same session as "ds-1".
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

// Nine pushed events give nine client events, but the text must not double. The assistant/message
// repeats what the two chunks already brought, so just its usage is shown. The turn also starts
// once, although there are both a prompt and a turn/start.
TEST_F(DeepSeekTurnsOverWebSocket, AScriptedTurnShowsEachEventOnce) {
  const std::vector<std::string> pushed = {
      session_event(R"({"seq":1,"type":"turn/start"})"),
      session_event(
          R"({"seq":2,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"Hel"}}})"),
      session_event(
          R"({"seq":3,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"lo"}}})"),
      session_event(
          R"({"seq":4,"type":"assistant/message","data":{"turn":1,"step":0,"message":{"content":[{"type":"text","text":"Hello"}]},"usage":{"inputTokens":100,"outputTokens":20}}})"),
      session_event(R"({"seq":5,"type":"tool/call","data":{"callId":"c1","name":"run","arguments":{"command":"ls"}}})",
                    R"({"view":{"card":"terminal","title":"ls"}})"),
      session_event(
          R"({"seq":6,"type":"tool/result","data":{"message":{"source":{"callId":"c1"},"content":[{"type":"text","text":"a.txt"}]}}})"),
      session_event(R"({"seq":7,"type":"todo/write","data":{"todos":[{"content":"list","status":"done"}]}})"),
      session_event(R"({"seq":8,"type":"session/title","data":{"title":" Listing files "}})"),
      session_event(R"({"seq":9,"type":"turn/end","data":{"reason":{"kind":"completed"}}})"),
  };
  std::string list;
  // A comma goes before every entry but the first, which keeps the list a valid JSON array.
  for (const auto& body : pushed) list += (list.empty() ? "" : ",") + body;
  start(R"({"on_prompt":[)" + list + "]}");
  const auto from = seen();
  prompt("list the files");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from)) << client_->describe(session_);

  std::vector<std::string> kinds;
  const auto& all = client_->events(session_);
  for (std::size_t i = from; i < all.size(); ++i) kinds.push_back(all[i].kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"turnStarted", "textDelta", "textDelta", "usageUpdated", "richActivity",
                                             "richActivity", "richActivity", "autoTitleUpdated", "turnFinished"}))
      << client_->describe(session_);
  const std::vector<Event> turn(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  // "Hel" and "lo" from the chunks. If the full message were shown as well, this would read
  // "HelloHello".
  EXPECT_EQ(joined_text(turn), "Hello");
  // The context size is input plus output, 100 + 20 = 120. The event names no window, so that
  // stays null.
  EXPECT_EQ(json::to_string(events_of("usageUpdated", from).at(0).payload),
            R"({"contextTokens":120,"contextWindow":null})");

  const auto activities = events_of("richActivity", from);
  // The activities are indexed from 0 to 2 below, so a wrong count has to end the test here.
  ASSERT_EQ(activities.size(), 3u);
  // The call and its result share callId "c1", so they update one activity. The result event
  // carries neither title nor card, yet the second activity still has the kind and title of the
  // first.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_at(activities[i].payload, {"source_id"}), "c1");
    EXPECT_EQ(text_at(activities[i].payload, {"kind"}), "command");
    EXPECT_EQ(text_at(activities[i].payload, {"title"}), "ls");
    // The call alone leaves the activity open; the result completes it.
    EXPECT_EQ(json::to_string(*member_at(activities[i].payload, {"complete"})), i == 1 ? "true" : "false");
  }
  EXPECT_EQ(text_at(activities[1].payload, {"output"}), "a.txt");
  EXPECT_EQ(text_at(activities[2].payload, {"kind"}), "plan");
  EXPECT_EQ(text_at(activities[2].payload, {"source_id"}), "deepseek-todo-7");
  EXPECT_EQ(text_at(activities[2].payload, {"title"}), "Plan updated");
  EXPECT_EQ(json::to_string(events_of("autoTitleUpdated", from).at(0).payload), R"("Listing files")");
  EXPECT_EQ(json::to_string(events_of("turnFinished", from).at(0).payload), R"({"success":true,"summary":null})");

  // The client's numbers run on without a gap.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, all[i - 1].sequence + 1) << i;
}

// Every prompt makes the fake push the same approval request, "r1", followed by a job list. The
// steps therefore differ just in the mode and in the client's choice, and both sides are checked:
// whether the client was asked and what the fake was told.
TEST_F(DeepSeekTurnsOverWebSocket, ApprovalsAskInEveryModeButAutoAndFullAccess) {
  start(R"({"rpc":{"respond":[{"body":{"accepted":true}}]},"on_prompt":[)" +
        server_request("r1", R"({"sessionId":"ds-1","type":"approval/requested","approvalId":"a1","toolName":"bash","reason":"make"})") +
        "," +
        R"({"type":"server-event","payload":{"sessionId":"ds-1","type":"session/jobs","jobs":[{"id":"j1","kind":"bash","status":"running","label":"make","startedAt":1000}]}})" +
        "]}");

  struct Step {
    const char* name;
    const char* options;  // applied before the prompt, or null
    const char* answer;   // the option chosen, or null when none is asked for
    const char* outcome;  // what the fake is told
  };
  // The steps share one session and a mode lasts until it is changed, so their order matters. The
  // first two have no options and run in the "ask" mode that start() set.
  const std::vector<Step> steps = {
      {"ask, allowed", nullptr, "allow", "allowed-once"},
      {"ask, rejected", nullptr, "reject", "rejected"},
      {"autoAcceptEdits still asks", R"({"mode":"autoAcceptEdits","interactionMode":"build"})", "allow",
       "allowed-once"},
      {"fullAccess answers by itself", R"({"mode":"fullAccess","interactionMode":"build"})", nullptr, "allowed-once"},
  };
  // The log keeps the answers of earlier steps, so the count to wait for grows by one with each
  // step.
  std::size_t answered_so_far = 0;
  std::size_t jobs_seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Sent before the prompt, so that the request arrives under the new mode.
    if (step.options) command(R"({"type":"applyOptions","options":)" + std::string(step.options) + "}");
    const auto from = seen();
    prompt("build it");
    // The job list comes after the request: once it is shown, the request
    // has been handled.
    ASSERT_TRUE(client_->wait_kind(session_, "backgroundWork", from)) << client_->describe(session_);
    ++jobs_seen;
    const auto permissions = events_of("permission", from);
    if (step.answer) {
      // Exactly one: the same request must not be shown twice, and the element is read next.
      ASSERT_EQ(permissions.size(), 1u) << client_->describe(session_);
      EXPECT_EQ(text_at(permissions[0].payload, {"title"}), "Allow bash?");
      EXPECT_EQ(text_at(permissions[0].payload, {"detail"}), "make");
      EXPECT_EQ(text_at(permissions[0].payload, {"requestId"}), "r1");
      // The client's option ids are not the harness's words: "allow" is passed on as
      // "allowed-once" and "reject" as "rejected".
      command(R"({"type":"respond","requestId":"r1","optionId":")" + std::string(step.answer) + R"("})");
    } else {
      // In full access the client sees no request, but the harness still has to get an answer,
      // which is checked below.
      EXPECT_TRUE(permissions.empty()) << client_->describe(session_);
    }
    ASSERT_TRUE(answered(++answered_so_far));
    EXPECT_EQ(answers().back(), std::string(R"(r1 {"ok":true,"value":{"sessionId":"ds-1","approvalId":"a1","outcome":")") +
                                    step.outcome + R"("}})");
  }
  // No step may have caused a second answer, which the waits above would let through.
  EXPECT_EQ(answers().size(), answered_so_far);

  // Counted over the whole session: one list per prompt and none from the opening.
  const auto jobs = events_of("backgroundWork");
  ASSERT_EQ(jobs.size(), jobs_seen);
  EXPECT_EQ(text_at(jobs[0].payload, {"type"}), "reconcileLive");
  const auto* items = member_at(jobs[0].payload, {"items"});
  ASSERT_TRUE(items && items->is_array() && items->as_array().size() == 1) << client_->describe(session_);
  const auto& item = items->as_array()[0];
  // The job has a single label, "make", which serves as both title and command.
  EXPECT_EQ(text_at(item, {"title"}), "make");
  EXPECT_EQ(text_at(item, {"command"}), "make");
  EXPECT_EQ(text_at(item, {"status"}), "running");
  // The job's id becomes the providerId, and its kind "bash" is shown as "process".
  EXPECT_EQ(json::to_string(*member_at(item, {"key"})), R"({"kind":"process","providerId":"j1"})");
}

TEST_F(DeepSeekTurnsOverWebSocket, QuestionAnswersReachTheHarness) {
  start(R"({"rpc":{"respond":[{"body":{"accepted":true}}]},"on_prompt":[)" +
        server_request("q1", R"({"sessionId":"ds-1","type":"question/requested","questions":[{"question":"Which colour?","options":[{"label":"Red"},{"label":"Blue","description":"calm"}]}]})") +
        "]}");
  const auto from = seen();
  prompt("ask me");
  ASSERT_TRUE(client_->wait_kind(session_, "userInputRequested", from)) << client_->describe(session_);
  const auto requested = events_of("userInputRequested", from).at(0);
  // The harness's question has no id, header or multiSelect. The id counts from 0, the header from
  // 1, and multiSelect becomes false. An option without a description gets no such field.
  EXPECT_EQ(json::to_string(requested.payload),
            R"({"requestId":"q1","questions":[{"id":"question-0","header":"Question 1","question":"Which colour?",)"
            R"("options":[{"label":"Red"},{"label":"Blue","description":"calm"}],"multiSelect":false}]})");
  // "Blue" and "Red" are labels of the question, "teal" is not.
  command(R"({"type":"respondUserInput","requestId":"q1","answers":[{"questionId":"question-0","answers":["Blue","teal","Red"]}]})");
  ASSERT_TRUE(answered(1));
  // The flat list is split for the harness: known labels go to "selected" in the order the client
  // gave them, Blue before Red, and the remaining text goes to "custom".
  EXPECT_EQ(answers().back(), R"(q1 {"ok":true,"value":{"sessionId":"ds-1","answer":{"answers":[)"
                              R"({"id":"question-0","selected":["Blue","Red"],"custom":"teal"}]}}})");
}

// The live stream brings seq 1 to 3 and is then dropped. The next connection reports lastSeq 6, so
// 4 to 6 are missing and have to come from the history. That history holds all six events, which
// tests that the first three are not shown again.
TEST_F(DeepSeekTurnsOverWebSocket, AReconnectedStreamRecoversOnlyTheMissedEvents) {
  const std::vector<std::string> history = {
      R"({"seq":1,"type":"turn/start"})",
      R"({"seq":2,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"A"}}})",
      R"({"seq":3,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"B"}}})",
      R"({"seq":4,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"C"}}})",
      R"({"seq":5,"type":"assistant/message","data":{"turn":1,"step":0,"message":{"content":[{"type":"text","text":"ABC"}]}}})",
      R"({"seq":6,"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
  };
  std::string live, entries;
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The first three events, up to the text "B", are pushed live; all six go into the history
    // answer.
    if (i < 3) live += (live.empty() ? "" : ",") + session_event(history[i]);
    entries += (entries.empty() ? "" : ",") + std::string(R"({"event":)") + history[i] + "}";
  }
  // hasMore is false, so the one page is the whole history.
  auto history_answer = [](const std::string& events) {
    return R"({"body":{"type":"server-response","rpcId":"$rpcId","result":{"ok":true,"value":{"events":[)" + events +
           R"(],"hasMore":false}}}})";
  };
  // The fake holds the first stream open until this file exists, which lets the test choose the
  // moment of the drop.
  const auto drop = dir_.path() / "drop";
  // The opening reads the history twice before the turn; the third read is
  // the recovery's.
  start(R"({"rpc":{"session.history":[)" + history_answer("") + "," + history_answer("") + "," +
        history_answer(entries) + R"(]},"on_prompt":[)" + live + R"(],"streams":{"mux":[[{"wait_file":")" +
        drop.string() + R"("},{"drop":true}],[)" +
        R"({"json":{"type":"server-event","payload":{"sessionId":"ds-1","type":"session/subscribed","lastSeq":6}}}]]}})");
  const auto from = seen();
  prompt("go");
  // Seq 3 has to reach the client before the drop. Otherwise "B" could come from the history, and
  // the test would not show where recovery begins.
  ASSERT_TRUE(client_->wait_event(session_, from, [](const Event& e) {
    return e.kind == "textDelta" && e.payload.is_string() && e.payload.as_string() == "B";
  })) << client_->describe(session_);
  // Creates the file the fake is waiting for; the temporary stream closes at once.
  std::ofstream(drop).put('\n');
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from)) << client_->describe(session_);

  std::vector<std::string> kinds;
  const auto& all = client_->events(session_);
  for (std::size_t i = from; i < all.size(); ++i) kinds.push_back(all[i].kind);
  // Two deltas came live and one was recovered. There is no usageUpdated, since this
  // assistant/message carries no usage.
  EXPECT_EQ(kinds, (std::vector<std::string>{"turnStarted", "textDelta", "textDelta", "textDelta", "turnFinished"}))
      << client_->describe(session_);
  const std::vector<Event> turn(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  // Checks order as well as count: "C" follows the live text, and the full message at seq 5 does
  // not add "ABC" again.
  EXPECT_EQ(joined_text(turn), "ABC");
}

}  // namespace
}  // namespace orvo::acceptance
