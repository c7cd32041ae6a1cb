// The real daemon drives the real Codex CLI, which talks to the fake model
// server's Responses API: a client sees over WebSocket what a user of the
// desktop sees.

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/acceptance/support/codex_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/task_records.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "workspace/checkpoint_refs.hpp"

namespace orvo::acceptance {
namespace {

namespace fs = std::filesystem;
using e2e::Clock;

using Lines = std::vector<std::string>;

bool is_kind(const Event& e, std::string_view kind) { return e.kind == kind; }

class CodexOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = find_codex_peer();
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    server_ = std::make_unique<FakeModelServer>(home_.model_log());
    home_.configure(*server_);
    std::vector<std::string> env;
    for (const auto& entry : home_.peer_env()) {
      // The daemon's harness gives it a private HOME already.
      if (entry.starts_with("HOME=") || entry.starts_with("PATH=")) continue;
      env.push_back(entry);
    }
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }

  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  std::string start_command(const std::string& cursor = "null", const std::string& mode = "fullAccess") const {
    return R"({"type":"start","options":{"provider":"codex","binary":")" + peer_.binary.string() + R"(","cwd":")" +
           home_.work().string() + R"(","mode":")" + mode +
           R"(","interactionMode":"build","computerUseEnabled":false,"providerCursor":)" + cursor + "}}";
  }
  // The first event that is not an error, once it has come.
  const Event* first_non_error(const std::string& session, std::size_t from) {
    if (!client_->wait_event(session, from, [](const Event& e) { return e.kind != "error"; })) return nullptr;
    const auto& events = client_->events(session);
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].kind != "error") return &events[i];
    return nullptr;
  }
  // Starts a runtime of `session`; the thread id its `connected` names.
  std::string start(const std::string& session, const std::string& runtime, const std::string& cursor = "null",
                    const std::string& mode = "fullAccess") {
    const std::size_t from = client_->events(session).size();
    const std::string error = client_->request(session, runtime, start_command(cursor, mode));
    EXPECT_EQ(error, "");
    const Event* first = first_non_error(session, from);
    EXPECT_NE(first, nullptr) << client_->describe(session);
    if (!first) return "";
    EXPECT_EQ(first->kind, "connected") << client_->describe(session);
    EXPECT_EQ(text_at(first->payload, {"provider"}), "codex");
    return text_at(first->payload, {"threadId"});
  }
  void prompt(const std::string& session, const std::string& runtime, const std::string& text) {
    ASSERT_EQ(client_->request(session, runtime, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
  }
  const Event* turn_finished(const std::string& session, std::size_t from, std::chrono::seconds limit = 60s) {
    if (!client_->wait_kind(session, "turnFinished", from, limit)) return nullptr;
    const auto& events = client_->events(session);
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].kind == "turnFinished") return &events[i];
    return nullptr;
  }
  std::vector<pid_t> peer_processes() const {
    auto found = processes_with_env("CODEX_HOME=" + home_.codex_home().string());
    std::erase(found, daemon_->pid());
    return found;
  }
  bool no_peer_process_within(std::chrono::seconds limit) const {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (peer_processes().empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return peer_processes().empty();
  }

  CodexPeer peer_;
  CodexHome home_;
  std::unique_ptr<FakeModelServer> server_;
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

TEST_F(CodexOverWebSocket, APromptRunsOneTurnAndANewStartResumesTheThread) {
  const std::string thread = start(session_, runtime_);
  ASSERT_FALSE(thread.empty());
  const auto& events = client_->events(session_);
  EXPECT_EQ(events.front().sequence, 1u);

  const std::size_t from = events.size();
  prompt(session_, runtime_, "hello daemon");
  const Event* finished = turn_finished(session_, from);
  ASSERT_NE(finished, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(finished->payload), R"({"success":true,"summary":null})");
  std::vector<std::string> kinds;
  for (std::size_t i = from; i < events.size(); ++i) {
    // Stderr notices may come at any time, and so may the answer to the
    // goal refresh of the thread open.
    // The title may come at any time too.
    if (events[i].kind == "error" || events[i].kind == "goalUpdated" || events[i].kind == "autoTitleUpdated") continue;
    if (events[i].kind == "textDelta" && !kinds.empty() && kinds.back() == "textDelta") continue;
    kinds.push_back(events[i].kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"turnStarted", "textDelta", "usageUpdated", "turnFinished"}))
      << client_->describe(session_);
  EXPECT_EQ(joined_text(events), "Echo: hello daemon");
  const auto usage = std::find_if(events.begin(), events.end(), [](const Event& e) { return is_kind(e, "usageUpdated"); });
  ASSERT_NE(usage, events.end());
  EXPECT_TRUE(member_at(usage->payload, {"contextTokens"})->is_u64()) << client_->describe(session_);
  EXPECT_TRUE(member_at(usage->payload, {"contextWindow"})->is_u64()) << client_->describe(session_);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1) << client_->describe(session_);
  // Codex keeps the thread in a rollout file named after it, written once
  // the thread has its first turn.
  bool rollout = false;
  std::error_code ignored;
  for (auto deadline = Clock::now() + 10s; !rollout && Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    for (const auto& entry : fs::recursive_directory_iterator(home_.codex_home() / "sessions", ignored))
      rollout |= entry.path().filename().string().find(thread) != std::string::npos;
  EXPECT_TRUE(rollout) << "no rollout file of thread " << thread;

  // A new runtime from the cursor goes on with the same thread.
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  const std::string again = e2e::new_uuid();
  EXPECT_EQ(start(session_, again, R"({"provider":"codex","threadId":")" + thread + R"("})"), thread);
  const std::size_t before = events.size();
  prompt(session_, again, "second question");
  ASSERT_NE(turn_finished(session_, before), nullptr) << client_->describe(session_);
  const auto requests = responses_requests(*server_);
  ASSERT_FALSE(requests.empty());
  const std::string last = json::to_string(requests.back());
  EXPECT_NE(last.find("hello daemon"), std::string::npos) << last;
  EXPECT_NE(last.find("Echo: hello daemon"), std::string::npos) << last;
  EXPECT_NE(last.find("second question"), std::string::npos) << last;
}

TEST_F(CodexOverWebSocket, FailedAndCancelledTurns) {
  ASSERT_FALSE(start(session_, runtime_).empty());
  const auto& events = client_->events(session_);
  std::size_t from = events.size();
  prompt(session_, runtime_, "ERR400");
  const Event* failed = turn_finished(session_, from);
  ASSERT_NE(failed, nullptr) << client_->describe(session_);
  EXPECT_FALSE(member_at(failed->payload, {"success"})->as_bool());
  EXPECT_NE(text_at(failed->payload, {"summary"}).find("fake invalid request (ERR400)"), std::string::npos)
      << client_->describe(session_);

  from = events.size();
  prompt(session_, runtime_, "SLOW");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from)) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"cancel"})"), "");
  const Event* cancelled = turn_finished(session_, from, 9s);
  ASSERT_NE(cancelled, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(cancelled->payload), R"({"success":false,"summary":null})");
}

// The first event from `from` on that `match` accepts, once it has come.
const Event* find_event(DaemonClient& client, const std::string& session, std::size_t from,
                                     const std::function<bool(const Event&)>& match,
                                     std::chrono::seconds limit = 60s) {
  if (!client.wait_event(session, from, match, limit)) return nullptr;
  const auto& events = client.events(session);
  for (std::size_t i = from; i < events.size(); ++i)
    if (match(events[i])) return &events[i];
  return nullptr;
}

bool is_command_upsert(const Event& e, std::string_view status) {
  return e.kind == "backgroundWork" && text_at(e.payload, {"type"}) == "upsert" &&
         text_at(e.payload, {"key", "kind"}) == "process" && text_at(e.payload, {"status"}) == status;
}

bool is_command_activity(const Event& e, bool complete) {
  return e.kind == "richActivity" && text_at(e.payload, {"kind"}) == "command" &&
         member_at(e.payload, {"complete"})->as_bool() == complete;
}

// Mode ask: Codex asks before it runs the model's shell call, and the
// user's answer decides.
TEST_F(CodexOverWebSocket, ACommandWaitsForTheUsersApproval) {
  ASSERT_FALSE(start(session_, runtime_, "null", "ask").empty());
  const auto& events = client_->events(session_);
  const std::size_t from = events.size();
  prompt(session_, runtime_, "USE_TOOL");
  const Event* asked = find_event(*client_, session_, from, [](const Event& e) { return e.kind == "permission"; });
  ASSERT_NE(asked, nullptr) << client_->describe(session_);
  EXPECT_EQ(text_at(asked->payload, {"title"}), "Command approval");
  EXPECT_NE(text_at(asked->payload, {"detail"}).find("tool-marker.txt"), std::string::npos)
      << json::to_string(asked->payload);
  EXPECT_EQ(json::to_string(*member_at(asked->payload, {"options"})),
            R"([{"id":"accept","label":"Allow once","allow":true},{"id":"acceptForSession","label":"Allow for session","allow":true},{"id":"decline","label":"Deny","allow":false}])");
  const std::string request_id = text_at(asked->payload, {"requestId"});
  const Event* running = find_event(*client_, session_, from, [](const Event& e) { return is_command_upsert(e, "running"); });
  ASSERT_NE(running, nullptr) << client_->describe(session_);
  const std::string call = text_at(running->payload, {"key", "providerId"});
  EXPECT_TRUE(call.starts_with("call_")) << call;
  EXPECT_NE(find_event(*client_, session_, from, [](const Event& e) { return is_command_activity(e, false); }),
            nullptr);
  EXPECT_FALSE(fs::exists(home_.work() / "tool-marker.txt"));

  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + request_id + R"(","optionId":"accept"})"),
            "");
  const Event* finished = turn_finished(session_, from);
  ASSERT_NE(finished, nullptr) << client_->describe(session_);
  EXPECT_TRUE(member_at(finished->payload, {"success"})->as_bool()) << client_->describe(session_);
  EXPECT_TRUE(fs::exists(home_.work() / "tool-marker.txt"));
  const Event* done = find_event(*client_, session_, from, [](const Event& e) { return is_command_activity(e, true); });
  ASSERT_NE(done, nullptr) << client_->describe(session_);
  EXPECT_FALSE(member_at(done->payload, {"failed"})->as_bool());
  EXPECT_EQ(text_at(done->payload, {"output"}), "marker-written\n\nExit code: 0");
  EXPECT_EQ(text_at(done->payload, {"source_id"}), call);
  const Event* completed = find_event(*client_, session_, from, [](const Event& e) { return is_command_upsert(e, "completed"); });
  ASSERT_NE(completed, nullptr) << client_->describe(session_);
  EXPECT_EQ(text_at(completed->payload, {"key", "providerId"}), call);
  EXPECT_EQ(json::to_string(*member_at(completed->payload, {"exitCode"})), "0");
  const auto requests = responses_requests(*server_);
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(json::to_string(requests.back()).find("marker-written"), std::string::npos);
}

TEST_F(CodexOverWebSocket, ADeclinedCommandDoesNotRun) {
  ASSERT_FALSE(start(session_, runtime_, "null", "ask").empty());
  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, "USE_TOOL");
  const Event* asked = find_event(*client_, session_, from, [](const Event& e) { return e.kind == "permission"; });
  ASSERT_NE(asked, nullptr) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"respond","requestId":")" + text_at(asked->payload, {"requestId"}) +
                                 R"(","optionId":"decline"})"),
            "");
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  EXPECT_FALSE(fs::exists(home_.work() / "tool-marker.txt"));
  // The user's choice is no error: the command shows declined, as failed,
  // and its work ends failed rather than completed.
  const auto& events = client_->events(session_);
  for (std::size_t i = from; i < events.size(); ++i) {
    // Codex's start-up notices (bubblewrap) may come at any time.
    if (events[i].kind == "error") {
      EXPECT_EQ(json::to_string(events[i].payload).find("exec_command"), std::string::npos)
          << client_->describe(session_);
    }
    EXPECT_FALSE(is_command_upsert(events[i], "completed")) << client_->describe(session_);
  }
  const Event* done = find_event(*client_, session_, from, [](const Event& e) { return is_command_activity(e, true); });
  ASSERT_NE(done, nullptr) << client_->describe(session_);
  EXPECT_TRUE(member_at(done->payload, {"failed"})->as_bool()) << json::to_string(done->payload);
  EXPECT_NE(find_event(*client_, session_, from, [](const Event& e) { return is_command_upsert(e, "failed"); }),
            nullptr)
      << client_->describe(session_);
}

TEST_F(CodexOverWebSocket, AutoAcceptEditsRunsWithoutAsking) {
  ASSERT_FALSE(start(session_, runtime_, "null", "autoAcceptEdits").empty());
  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, "USE_TOOL");
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  const auto& events = client_->events(session_);
  for (std::size_t i = from; i < events.size(); ++i) EXPECT_NE(events[i].kind, "permission");
  EXPECT_TRUE(fs::exists(home_.work() / "tool-marker.txt"));
}

TEST_F(CodexOverWebSocket, GoalsAreReadSetReplacedAndCleared) {
  const std::size_t at_start = client_->events(session_).size();
  ASSERT_FALSE(start(session_, runtime_).empty());
  const auto is_goal = [](const Event& e) { return e.kind == "goalUpdated"; };
  // The quiet refresh of the thread open.
  const Event* first = find_event(*client_, session_, at_start, is_goal);
  ASSERT_NE(first, nullptr) << client_->describe(session_);
  EXPECT_TRUE(first->payload.is_null()) << json::to_string(first->payload);

  // Codex 0.172.0 sends a goal notification beside each answer, so every
  // change shows twice; and an active goal starts a turn of its own.
  const auto goal_is = [&](std::string_view objective, std::string_view status) {
    return [=](const Event& e) {
      return is_goal(e) && !e.payload.is_null() && text_at(e.payload, {"objective"}) == objective &&
             text_at(e.payload, {"status"}) == status;
    };
  };
  const auto no_goal = [&](const Event& e) { return is_goal(e) && e.payload.is_null(); };
  const auto index_of = [&](const Event* e) { return static_cast<std::size_t>(e - client_->events(session_).data()); };

  std::size_t from = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"goal","operation":{"kind":"set","objective":"Ship it","status":"active","replace":false}})"),
            "");
  const Event* set = find_event(*client_, session_, from, is_goal);
  ASSERT_NE(set, nullptr) << client_->describe(session_);
  EXPECT_TRUE(goal_is("Ship it", "active")(*set)) << client_->describe(session_);

  // A replace: no goal first, then the new one.
  from = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"goal","operation":{"kind":"set","objective":"Ship more","status":"paused","replace":true}})"),
            "");
  const Event* cleared_first = find_event(*client_, session_, from, no_goal);
  ASSERT_NE(cleared_first, nullptr) << client_->describe(session_);
  const std::size_t after_clear = index_of(cleared_first);
  ASSERT_NE(find_event(*client_, session_, after_clear, goal_is("Ship more", "paused")), nullptr)
      << client_->describe(session_);

  from = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"goal","operation":{"kind":"clear"}})"), "");
  EXPECT_NE(find_event(*client_, session_, from, no_goal), nullptr) << client_->describe(session_);
}

TEST_F(CodexOverWebSocket, BackgroundTerminalsAreListedAndStopped) {
  ASSERT_FALSE(start(session_, runtime_).empty());
  std::size_t from = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"refreshBackgroundWork"})"), "");
  const Event* listed = find_event(*client_, session_, from, [](const Event& e) { return e.kind == "backgroundWork"; });
  ASSERT_NE(listed, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(listed->payload), R"({"type":"reconcileProcesses","items":[]})");

  from = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"stopBackgroundWork","key":{"kind":"process","providerId":"call_x"},"controlId":"999"})"),
            "");
  const Event* stopped = find_event(*client_, session_, from, [](const Event& e) { return e.kind == "backgroundWork"; });
  ASSERT_NE(stopped, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(stopped->payload),
            R"({"type":"stopFailed","key":{"kind":"process","providerId":"call_x"},"message":"The process is no longer running."})");
}

TEST_F(CodexOverWebSocket, ClosingDuringATurnLeavesNoProcess) {
  ASSERT_FALSE(start(session_, runtime_).empty());
  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, "SLOW");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from)) << client_->describe(session_);
  EXPECT_FALSE(peer_processes().empty());
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(10s));
}

TEST_F(CodexOverWebSocket, AMissingCodexHomeIsReportedFromStderr) {
  fs::remove_all(home_.codex_home());
  EXPECT_EQ(client_->request(session_, runtime_, start_command()), "");
  ASSERT_TRUE(client_->wait_kind(session_, "processExited")) << client_->describe(session_);
  bool named = false;
  for (const auto& e : client_->events(session_)) {
    if (e.kind != "error" || !e.payload.is_string()) continue;
    const auto& text = e.payload.as_string();
    named |= text.starts_with("CODEX_HOME points to \"") && text.ends_with("\", but that path does not exist");
    EXPECT_EQ(text.find("exited with"), std::string::npos) << text;
  }
  EXPECT_TRUE(named) << client_->describe(session_);
}

bool rollout_exists(const fs::path& codex_home, const std::string& thread) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(codex_home / "sessions", ignored))
    if (entry.path().filename().string().find(thread) != std::string::npos) return true;
  return false;
}

std::string texts_of(const json::Value& body) { return json::to_string(body); }

// A new task's first turn starts a second app-server that asks the model for
// a title under a JSON schema; the answer is cleaned, shown and names the
// thread. A resumed task asks for none.
TEST_F(CodexOverWebSocket, ANewTaskIsTitledByCodexAndAResumedOneIsNot) {
  const std::string thread = start(session_, runtime_);
  ASSERT_FALSE(thread.empty());
  const std::size_t processes_before = peer_processes().size();
  const std::size_t from = client_->events(session_).size();
  const auto started = Clock::now();
  prompt(session_, runtime_, "hello daemon");
  const auto titled = [](const Event& e) { return e.kind == "autoTitleUpdated"; };
  const Event* title = find_event(*client_, session_, from, titled, 15s);
  ASSERT_NE(title, nullptr) << client_->describe(session_);
  EXPECT_LT(Clock::now() - started, 15s);
  EXPECT_EQ(json::to_string(title->payload), R"("Hello from the fake model")");
  // Codex announces the new name itself as well: the same title again.
  for (const auto& e : client_->events(session_))
    if (e.kind == "autoTitleUpdated") {
      EXPECT_EQ(json::to_string(e.payload), R"("Hello from the fake model")");
    }

  const auto titles = title_requests(*server_);
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(text_at(titles[0], {"model"}), "gpt-5.6-luna") << texts_of(titles[0]);
  const auto* format = member_at(titles[0], {"text", "format"});
  ASSERT_NE(format, nullptr) << texts_of(titles[0]);
  EXPECT_EQ(text_at(*format, {"type"}), "json_schema");
  EXPECT_TRUE(member_at(*format, {"strict"})->as_bool()) << json::to_string(*format);
  EXPECT_EQ(json::to_string(*member_at(*format, {"schema"})),
            R"({"type":"object","properties":{"title":{"type":"string","minLength":1,"maxLength":80}},"required":["title"],"additionalProperties":false})");
  EXPECT_NE(texts_of(titles[0]).find("hello daemon"), std::string::npos);
  // The title child is gone again.
  bool settled = false;
  for (auto deadline = Clock::now() + 15s; !settled && Clock::now() < deadline; std::this_thread::sleep_for(100ms))
    settled = peer_processes().size() <= processes_before;
  EXPECT_TRUE(settled) << peer_processes().size() << " processes, " << processes_before << " before the prompt";
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  const std::string again = e2e::new_uuid();
  // The named thread opens with its name, before `connected`.
  const std::size_t reopened = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, again, start_command(R"({"provider":"codex","threadId":")" + thread + R"("})")), "");
  const Event* named = find_event(*client_, session_, reopened, [](const Event& e) { return e.kind != "error"; });
  ASSERT_NE(named, nullptr) << client_->describe(session_);
  EXPECT_EQ(named->kind + " " + json::to_string(named->payload), R"(autoTitleUpdated "Hello from the fake model")");
  ASSERT_NE(find_event(*client_, session_, reopened, [](const Event& e) { return e.kind == "connected"; }), nullptr);
  const std::size_t before = client_->events(session_).size();
  prompt(session_, again, "second question");
  ASSERT_NE(turn_finished(session_, before), nullptr) << client_->describe(session_);
  // A title child would have asked within a few seconds of the turn's start.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(200ms))
    ASSERT_EQ(title_requests(*server_).size(), 1u);
  ASSERT_EQ(client_->request(session_, again, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(10s));
}

// Codex refuses a prompt of more than 1 MiB characters: the turn ends
// failed with Codex's text, the title comes from the next prompt, and no
// Codex process (nor a title child) outlives the closed task.
TEST_F(CodexOverWebSocket, ARefusedPromptEndsItsTurnAndLeavesNoProcessBehind) {
  ASSERT_FALSE(start(session_, runtime_).empty());
  std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, std::string(5 * 1024 * 1024, 'x'));
  const Event* refused = turn_finished(session_, from);
  ASSERT_NE(refused, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(refused->payload),
            R"({"success":false,"summary":"Input exceeds the maximum length of 1048576 characters."})");

  from = client_->events(session_).size();
  prompt(session_, runtime_, "hello daemon");
  const Event* finished = turn_finished(session_, from);
  ASSERT_NE(finished, nullptr) << client_->describe(session_);
  EXPECT_TRUE(member_at(finished->payload, {"success"})->as_bool()) << client_->describe(session_);
  const auto titled = [](const Event& e) { return e.kind == "autoTitleUpdated"; };
  ASSERT_NE(find_event(*client_, session_, from, titled, 30s), nullptr) << client_->describe(session_);
  const auto titles = title_requests(*server_);
  ASSERT_EQ(titles.size(), 1u);
  const std::string asked = texts_of(titles[0]);
  EXPECT_NE(asked.find("hello daemon"), std::string::npos);
  EXPECT_EQ(asked.find("xxxxxxxx"), std::string::npos);

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(5s)) << peer_processes().size() << " Codex processes left";
}

// The same refusal as the task's first prompt: the title child would be
// seeded with it; closing the task ends whatever title work there is.
TEST_F(CodexOverWebSocket, ATaskClosedAfterARefusedFirstPromptLeavesNoProcess) {
  ASSERT_FALSE(start(session_, runtime_).empty());
  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, std::string(5 * 1024 * 1024, 'y'));
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(5s)) << peer_processes().size() << " Codex processes left";
  EXPECT_TRUE(title_requests(*server_).empty());
}

// A resume cursor whose thread Codex no longer has: the runtime reports
// Codex's error and ends, and a prompt sent to it anyway is answered with
// that error as a failed turn rather than held and dropped.
TEST_F(CodexOverWebSocket, AResumeOfAVanishedThreadEndsTheRuntime) {
  const std::string gone = "01a28271-0000-7000-8000-000000000000";
  ASSERT_EQ(client_->request(session_, runtime_,
                             start_command(R"({"provider":"codex","threadId":")" + gone + R"("})")),
            "");
  ASSERT_TRUE(client_->wait_kind(session_, "processExited")) << client_->describe(session_);
  const std::string error = "no rollout found for thread id " + gone;
  bool reported = false;
  for (const auto& e : client_->events(session_)) {
    EXPECT_NE(e.kind, "connected");
    reported |= e.kind == "error" && json::to_string(e.payload) == "\"" + error + "\"";
  }
  EXPECT_TRUE(reported) << client_->describe(session_);

  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, "still there?");
  const Event* finished = turn_finished(session_, from, 30s);
  ASSERT_NE(finished, nullptr) << client_->describe(session_);
  EXPECT_EQ(json::to_string(finished->payload), R"({"success":false,"summary":")" + error + R"("})");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(5s));
}

// After two turns: a fork that leaves the second out is a new thread that
// knows only the first prompt, and opens at once while its source stays
// open; a rollback of one turn makes the source forget the second prompt.
TEST_F(CodexOverWebSocket, ForkAndRollbackWorkOnCodexsOwnThread) {
  const std::string thread = start(session_, runtime_);
  ASSERT_FALSE(thread.empty());
  for (const char* text : {"first prompt", "second prompt"}) {
    const std::size_t from = client_->events(session_).size();
    prompt(session_, runtime_, text);
    const Event* finished = turn_finished(session_, from);
    ASSERT_NE(finished, nullptr) << client_->describe(session_);
    ASSERT_EQ(json::to_string(finished->payload), R"({"success":true,"summary":null})");
  }

  const auto forked = client_->respond(session_, runtime_, R"({"type":"fork","turnsToRemove":1})");
  ASSERT_TRUE(forked);
  const auto* cursor = member_at(*forked, {"outcome", "payload", "cursor"});
  ASSERT_NE(cursor, nullptr) << json::to_string(*forked);
  EXPECT_EQ(text_at(*cursor, {"provider"}), "codex") << json::to_string(*cursor);
  const std::string fork_thread = text_at(*cursor, {"threadId"});
  EXPECT_FALSE(fork_thread.empty());
  EXPECT_NE(fork_thread, thread);
  bool rollout = false;
  for (auto deadline = Clock::now() + 10s; !rollout && Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    rollout = rollout_exists(home_.codex_home(), fork_thread);
  EXPECT_TRUE(rollout) << "no rollout file of thread " << fork_thread;

  EXPECT_EQ(client_->request(session_, runtime_, R"({"type":"fork","turnsToRemove":2})"),
            "Codex has no completed turn at that response.");

  // The fork opens beside its open source and goes on from its first turn.
  const std::string fork_session = e2e::new_uuid();
  const std::string fork_runtime = e2e::new_uuid();
  EXPECT_EQ(start(fork_session, fork_runtime, json::to_string(*cursor)), fork_thread);
  std::size_t from = client_->events(fork_session).size();
  prompt(fork_session, fork_runtime, "fork prompt");
  const Event* fork_finished = turn_finished(fork_session, from);
  ASSERT_NE(fork_finished, nullptr) << client_->describe(fork_session);
  EXPECT_EQ(json::to_string(fork_finished->payload), R"({"success":true,"summary":null})");
  auto last = texts_of(responses_requests(*server_).back());
  EXPECT_NE(last.find("first prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("second prompt"), std::string::npos) << last;
  EXPECT_NE(last.find("fork prompt"), std::string::npos) << last;

  // Codex 0.172.0 no longer knows "thread/rollback"; the driver reverts.
  // The source's own history never saw the fork's prompt.
  EXPECT_EQ(client_->request(session_, runtime_, R"({"type":"rollback","turns":1})"), "");
  from = client_->events(session_).size();
  prompt(session_, runtime_, "third prompt");
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  last = texts_of(responses_requests(*server_).back());
  EXPECT_NE(last.find("first prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("second prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("fork prompt"), std::string::npos) << last;
  EXPECT_NE(last.find("third prompt"), std::string::npos) << last;

  ASSERT_EQ(client_->request(fork_session, fork_runtime, R"({"type":"closeSession"})"), "");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(10s));
}

// A stored task with a git checkpoint per turn, saved over WebSocket, whose
// provider cursor is `thread`.
protocol::AgentSession save_codex_task(DaemonClient& client, const std::string& session, const std::string& runtime,
                                       const fs::path& work, const std::string& thread, std::uint64_t turns) {
  namespace cmd = protocol::command;
  const protocol::Project project = e2e::project_at(work);
  protocol::AgentSession task =
      e2e::task_with_turns(project, protocol::ProviderKind::codex, protocol::CodexResumeCursor{thread}, turns);
  task.id = *Uuid::parse(session);
  for (auto& turn : task.turns) turn.checkpoint->git_ref = workspace::turn_ref(task.id, turn.turn_count);
  EXPECT_EQ(client.request(session, runtime,
                           e2e::command_text(cmd::SaveTaskState{
                               .projects = {project}, .live_session_ids = {}, .sessions = {task}})),
            "");
  e2e::seed_turn_refs(work, task.id, turns);
  return task;
}

void init_git_work(const fs::path& work) {
  test_support::isolate_git();
  test_support::git_ok(work, {"init", "-q", "-b", "main"});
  test_support::write_text(work / "README.md", "hello\n");
  test_support::git_ok(work, {"add", "-A"});
  test_support::git_ok(work, {"commit", "-q", "-m", "initial"});
}

// The stored task "Source", whose Codex thread Codex itself has titled, is
// forked while it runs: the copy is "Source (2)", and opening it keeps that
// title rather than the one Codex gave the source's thread.
TEST_F(CodexOverWebSocket, AForkOfARunningTaskOpensUnderItsCopyTitle) {
  init_git_work(home_.work());
  const std::string thread = start(session_, runtime_);
  ASSERT_FALSE(thread.empty());
  const std::size_t from = client_->events(session_).size();
  prompt(session_, runtime_, "hello daemon");
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  // Codex reports the generated name of the source thread as well.
  const auto source_named = [](const Event& e) {
    return e.kind == "autoTitleUpdated" && json::to_string(e.payload) == R"("Hello from the fake model")";
  };
  ASSERT_TRUE(client_->wait_event(session_, from, source_named, 30s)) << client_->describe(session_);
  save_codex_task(*client_, session_, runtime_, home_.work(), thread, 1);

  const auto forked = client_->respond(session_, runtime_,
                                       e2e::command_text(protocol::command::ForkSessionFromResponse{1}));
  ASSERT_TRUE(forked);
  ASSERT_EQ(text_at(*forked, {"outcome", "payload", "type"}), "sessionForked") << json::to_string(*forked);
  const auto* record = member_at(*forked, {"outcome", "payload", "session"});
  ASSERT_NE(record, nullptr) << json::to_string(*forked);
  EXPECT_EQ(text_at(*record, {"auto_title"}), "Source (2)") << json::to_string(*record);
  const auto* cursor = member_at(*record, {"provider_cursor"});
  ASSERT_NE(cursor, nullptr) << json::to_string(*record);
  const std::string fork_thread = text_at(*cursor, {"threadId"});
  EXPECT_NE(fork_thread, thread);

  // Opened beside its running source, the copy reports its own title, as
  // a named thread does, before `connected`.
  const std::string fork_session = text_at(*record, {"id"});
  const std::string fork_runtime = e2e::new_uuid();
  ASSERT_EQ(client_->request(fork_session, fork_runtime, start_command(json::to_string(*cursor))), "");
  const Event* connected =
      find_event(*client_, fork_session, 0, [](const Event& e) { return e.kind == "connected"; });
  ASSERT_NE(connected, nullptr) << client_->describe(fork_session);
  EXPECT_EQ(text_at(connected->payload, {"threadId"}), fork_thread);
  const std::size_t fork_from = client_->events(fork_session).size();
  prompt(fork_session, fork_runtime, "fork prompt");
  ASSERT_NE(turn_finished(fork_session, fork_from), nullptr) << client_->describe(fork_session);
  std::size_t titles = 0;
  for (const auto& e : client_->events(fork_session)) {
    if (e.kind != "autoTitleUpdated") continue;
    ++titles;
    EXPECT_EQ(json::to_string(e.payload), R"x("Source (2)")x") << client_->describe(fork_session);
  }
  EXPECT_GE(titles, 1u) << client_->describe(fork_session);
  ASSERT_EQ(client_->request(fork_session, fork_runtime, R"({"type":"closeSession"})"), "");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(10s));
}

// The stored task's rewind to its second message reaches Codex through the
// runtime's own app-server, which forgets the second turn and is ended.
TEST_F(CodexOverWebSocket, ARewindOfTheStoredTaskRollsCodexBack) {
  namespace cmd = protocol::command;
  const fs::path work = home_.work();
  init_git_work(work);
  protocol::DaemonSettings settings;
  settings.provider_binary_overrides[protocol::ProviderKind::codex] = peer_.binary.string();
  ASSERT_EQ(client_->request(session_, runtime_, e2e::command_text(cmd::UpdateSettings{settings})), "");

  const std::string thread = start(session_, runtime_);
  ASSERT_FALSE(thread.empty());
  for (const char* text : {"first prompt", "second prompt"}) {
    const std::size_t from = client_->events(session_).size();
    prompt(session_, runtime_, text);
    ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  }
  save_codex_task(*client_, session_, runtime_, work, thread, 2);

  const auto rewound = client_->respond(session_, runtime_, e2e::command_text(cmd::RewindSessionToMessage{2}));
  ASSERT_TRUE(rewound);
  ASSERT_EQ(text_at(*rewound, {"outcome", "payload", "type"}), "sessionRewound") << json::to_string(*rewound);
  const auto* record = member_at(*rewound, {"outcome", "payload", "session"});
  EXPECT_EQ(text_at(*record, {"provider_cursor", "threadId"}), thread) << json::to_string(*record);
  EXPECT_EQ(member_at(*record, {"turns"})->as_array().size(), 1u);
  EXPECT_TRUE(no_peer_process_within(10s));

  const std::string again = e2e::new_uuid();
  const std::size_t reopened = client_->events(session_).size();
  ASSERT_EQ(client_->request(session_, again, start_command(R"({"provider":"codex","threadId":")" + thread + R"("})")), "");
  ASSERT_NE(find_event(*client_, session_, reopened, [](const Event& e) { return e.kind == "connected"; }), nullptr)
      << client_->describe(session_);
  const std::size_t from = client_->events(session_).size();
  prompt(session_, again, "after the rewind");
  ASSERT_NE(turn_finished(session_, from), nullptr) << client_->describe(session_);
  const auto last = texts_of(responses_requests(*server_).back());
  EXPECT_NE(last.find("first prompt"), std::string::npos) << last;
  EXPECT_EQ(last.find("second prompt"), std::string::npos) << last;
  ASSERT_EQ(client_->request(session_, again, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_peer_process_within(10s));
}

}  // namespace
}  // namespace orvo::acceptance
