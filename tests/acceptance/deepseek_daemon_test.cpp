// The real daemon starts DeepSeek Harness tasks against tests/fakes/fake_dsh.
// DeepSeek Harness is not published on npm, so there is no real program to
// accept against; the fake speaks its local API. A client sees over
// WebSocket what a user of the desktop sees.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture for the tests below. It gives a test its own daemon, client and temp directory, and the
// fake servers write what they receive to a log there. Tests drive the daemon through `client_`,
// then check both ends: the events the client got and the calls or process entries read back from
// the log.
class DeepSeekOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "work");
    // The log path lies in this test's own temp directory, so the FAKE_DSH_LOG entry also serves
    // as a mark: processes of this test are found by looking for it in their environment.
    daemon_ = std::make_unique<e2e::DaemonProcess>(
        daemon_home_, e2e::DaemonOptions{.env = {mark_, "FAKE_DSH_LOG=" + log_path().string(),
                                                  "FAKE_DSH_SCRIPT=" + script_path().string()}});
    auto ready = daemon_->wait_ready();
    // A fatal failure here returns before `client_` is made and gtest skips the test body, but
    // TearDown still runs; it therefore uses `daemon_` and never `client_`.
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }

  void TearDown() override {
    // Null when SetUp failed before the daemon object was made.
    if (!daemon_) return;
    expect_stop_leaves_none(*daemon_, "FAKE_DSH_LOG=" + log_path().string());
    expect_no_sanitizer_report(daemon_.get());
  }

  fs::path log_path() const { return dir_.path() / "fake.log"; }
  fs::path script_path() const { return dir_.path() / "script.json"; }
  // Read by each fake server as it starts.
  void script(const std::string& json_text) const { std::ofstream(script_path()) << json_text; }

  // The payloads of the harness calls of `method`, in order.
  std::vector<std::string> call_payloads(const std::string& method) const {
    // The log is read from the beginning on every call, so polling this method sees lines added
    // since the last look.
    std::vector<std::string> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      // The fake may still be writing while the log is read; a line that does not parse is passed
      // over and can be picked up by a later call.
      if (!value) continue;
      const auto* path = member_at(*value, {"path"});
      const auto* payload = member_at(*value, {"body", "payload"});
      // The path is compared whole: "session.create" matches "/api/session.create" and nothing
      // longer. Entries without a body payload are not counted.
      if (path && path->is_string() && path->as_string() == "/api/" + method && payload)
        out.push_back(json::to_string(*payload));
    }
    return out;
  }

  // Kinds and payloads of a session's events from `from` on, one line each.
  std::vector<std::string> kinds(const std::string& session, std::size_t from = 0) {
    // A payload of null or {} is left off, so a bare event reads "turnStarted", while a title
    // reads `autoTitleUpdated "Old task"` with its JSON quotes.
    std::vector<std::string> out;
    const auto& events = client_->events(session);
    for (std::size_t i = from; i < events.size(); ++i) {
      const auto payload = json::to_string(events[i].payload);
      out.push_back(events[i].kind + (payload == "null" || payload == "{}" ? "" : " " + payload));
    }
    return out;
  }

  // `cursor` is raw JSON, "null" for a new session. `more` is pasted directly after the last
  // option, so it has to begin with its own comma, as in `,"agentPreset":"coder"`. Nothing is
  // escaped here.
  std::string start_command(const std::string& cursor, const std::string& more = {}) const {
    return R"({"type":"start","options":{"provider":"deepSeek","binary":")" + std::string(ORVO_FAKES_DIR) +
           R"(/fake_dsh","cwd":")" + (dir_.path() / "work").string() +
           R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false)" + more + R"(,"providerCursor":)" +
           cursor + "}}";
  }

  // Log entries of `kind`, for a stream only those of `path`.
  std::size_t logged(const std::string& kind, const std::string& path = {}) const {
    std::size_t n = 0;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      if (!value) continue;
      const auto* event = value->find("event");
      const auto* at = value->find("path");
      if (!event || !event->is_string() || event->as_string() != kind) continue;
      // With an empty `path` entries count whatever their path; otherwise an entry without a
      // string path is left out.
      if (!path.empty() && (!at || !at->is_string() || at->as_string() != path)) continue;
      ++n;
    }
    return n;
  }

  // Polls every 20 ms. The check after the loop gives a condition that came true during the last
  // sleep, or with a limit already used up, one more chance.
  bool within(std::chrono::seconds limit, const std::function<bool()>& done) const {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // The daemon was given the same variable and would be found too, so its pid is removed; what is
  // left are the processes that inherited the variable from it.
  std::vector<pid_t> fake_processes() const {
    auto found = processes_with_env("FAKE_DSH_LOG=" + log_path().string());
    std::erase(found, daemon_->pid());
    return found;
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and the
  // directories they use last. Keep the directories declared above them.
  test_support::TempDir dir_{"orvo-deepseek-daemon"};
  const std::string mark_ = "ORVO_DEEPSEEK_TEST=" + e2e::new_uuid();
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  // The client's id for the task. Tests that need a second task make another id and reuse
  // `runtime_`.
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

// The refusal has to come before the binary is run at all, so neither a "start" nor a "help" entry
// may be in the log.
TEST_F(DeepSeekOverWebSocket, AnotherProvidersCursorStartsNoServer) {
  EXPECT_EQ(client_->request(session_, runtime_, start_command(R"({"provider":"codex","threadId":"th-1"})")),
            "cannot resume DeepSeek Harness from a Codex CLI cursor");
  EXPECT_EQ(logged("start"), 0u);
  EXPECT_EQ(logged("help"), 0u);
}

// Here the server does start and then refuses session.create. The single "start" entry proves that
// a process existed, which gives the later check for no processes its meaning. The client gets a
// general message without the harness's own "later".
TEST_F(DeepSeekOverWebSocket, AFailedOpenLeavesNothingRunning) {
  script(R"({"rpc": {"session.create": [{"body": {"type": "server-response", "rpcId": "$rpcId",
             "result": {"ok": false, "error": {"code": "busy", "message": "later"}}}}]}})");
  EXPECT_EQ(client_->request(session_, runtime_, start_command("null")), "could not open a DeepSeek Harness session");
  EXPECT_EQ(logged("start"), 1u);
  // The client's answer may arrive before the process has gone, hence the wait.
  EXPECT_TRUE(within(10s, [&] { return fake_processes().empty(); }));
  // Every stream connection that was made has been closed.
  for (const std::string path : {"/api/events.mux", "/api/events.host"})
    EXPECT_TRUE(within(10s, [&] { return logged("ws_closed", path) == logged("upgrade", path); })) << path;
}

// The scripted history stops at a turn/start with no turn/end, so the resumed session is in the
// middle of a turn: turnStarted is expected although no prompt was sent. It is also the last event
// expected, which makes it the one to wait for before comparing the list.
TEST_F(DeepSeekOverWebSocket, AStartReportsTheSessionInOrder) {
  script(R"({"commands": [{"name": "plan", "description": "Plan first"}],
             "projections": {"contextPressure": {"projectedTokens": 700, "contextWindow": 8000}, "title": " Old task "},
             "history": [{"event": {"seq": 3, "type": "turn/start"}}]})");
  ASSERT_EQ(client_->request(session_, runtime_, start_command(R"({"provider":"deepSeek","sessionId":"ses-a"})")), "");
  ASSERT_TRUE(client_->wait_kind(session_, "turnStarted")) << client_->describe(session_);
  // The whole list is compared, so a repeated, extra or misplaced event fails too. The projections
  // reappear as a usage event with 700 of 8000 tokens and as a title without its outer spaces.
  EXPECT_EQ(kinds(session_), (std::vector<std::string>{
                                 R"(connected {"provider":"deepSeek","sessionId":"ses-a"})",
                                 "agentPresetSelected",
                                 R"(availableCommands [{"name":"plan","description":"Plan first"}])",
                                 R"(usageUpdated {"contextTokens":700,"contextWindow":8000})",
                                 R"(autoTitleUpdated "Old task")",
                                 "turnStarted",
                             }))
      << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
}

// Runs one session through its commands in sequence. Later steps depend on earlier ones: the
// events are compared as one list from `from` on, and the log lookups count calls since the server
// started.
TEST_F(DeepSeekOverWebSocket, PromptsCommandsSteeringAndOptionsReachTheHarness) {
  script(R"({"commands": [{"name": "plan"}],
             "history": [{"event": {"seq": 10, "type": "turn/end"}}, {"event": {"seq": 25, "type": "turn/end"}}]})");
  ASSERT_EQ(client_->request(session_, runtime_, start_command("null", R"(,"agentPreset":"coder")")), "");
  ASSERT_TRUE(client_->wait_kind(session_, "availableCommands")) << client_->describe(session_);
  // The number of events so far is the index of the next one, so the opening's events stay out of
  // the comparisons below.
  const auto from = client_->events(session_).size();

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":"first"})"), "");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":"second"})"), "");
  // An accepted request does not prove that the harness has been called, so the log is polled. The
  // order of the two payloads then shows that the prompts kept theirs.
  ASSERT_TRUE(within(10s, [&] { return call_payloads("session.prompt").size() == 2; }));
  const auto prompts = call_payloads("session.prompt");
  EXPECT_NE(prompts[0].find(R"("mode":"queue","content":[{"type":"text","text":"first"}])"), std::string::npos);
  EXPECT_NE(prompts[1].find(R"("mode":"queue","content":[{"type":"text","text":"second"}])"), std::string::npos);

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"steer","prompt":"faster"})"), "");
  ASSERT_TRUE(client_->wait_kind(session_, "steerAccepted", from)) << client_->describe(session_);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"cancel"})"), "");
  // The cancel shows up in no client event in the list below, so the log is the place to wait for
  // it.
  ASSERT_TRUE(within(10s, [&] { return call_payloads("session.cancel").size() == 1; }));

  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":"/plan"})"), "");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from)) << client_->describe(session_);
  // Two prompts, a steer, a cancel and a command give three events. The second prompt starts no
  // further turn, and the summary comes from the /plan command.
  EXPECT_EQ(kinds(session_, from), (std::vector<std::string>{
                                       "turnStarted",
                                       R"(steerAccepted {"message":"faster"})",
                                       R"(turnFinished {"success":true,"summary":"ran /plan"})",
                                   }))
      << client_->describe(session_);

  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"applyOptions","options":{"mode":"fullAccess","interactionMode":"build"}})"),
            "");
  // Searches all the commands/execute payloads, so other commands sent through the same call do
  // not matter.
  ASSERT_TRUE(within(10s, [&] {
    for (const auto& p : call_payloads("commands/execute"))
      if (p.find("/permission danger-full-access") != std::string::npos) return true;
    return false;
  }));

  // The turns ended at 10 and 25: removing one forks at the end of the first.
  const auto forked = client_->respond(session_, runtime_, R"({"type":"fork","turnsToRemove":1})");
  ASSERT_TRUE(forked);
  EXPECT_NE(json::to_string(*forked).find(R"("sessionId":"fork-10")"), std::string::npos) << json::to_string(*forked);
  // The harness session id is taken from the first session.create call, because the client never
  // chose it. The fork has to name that session and the end of the turn that is kept, 10.
  EXPECT_EQ(call_payloads("session.fork"), std::vector<std::string>{R"({"sessionId":")" +
                                                                    text_at(*json::parse(call_payloads("session.create")[0]), {"sessionId"}) +
                                                                    R"(","atSeq":10})"});
  const std::string copy = e2e::new_uuid();
  ASSERT_EQ(client_->request(copy, runtime_, start_command(R"({"provider":"deepSeek","sessionId":"fork-10"})")), "");
  // The copy's opening is the latest session.create in the log. Exact equality shows that it
  // passes the fork's id and no other option than the directory.
  EXPECT_EQ(call_payloads("session.create").back(), R"({"cwd":")" + (dir_.path() / "work").string() +
                                                        R"(","sessionId":"fork-10"})");
  ASSERT_EQ(client_->request(copy, runtime_, R"({"type":"closeSession"})"), "");
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
}

// The server's life is tied to the number of open tasks: two starts give one process, closing one
// task keeps it, and closing the other ends it.
TEST_F(DeepSeekOverWebSocket, TasksShareOneServerThatStopsAfterTheLast) {
  script("{}");
  const std::string second = e2e::new_uuid();
  ASSERT_EQ(client_->request(session_, runtime_, start_command("null")), "");
  ASSERT_EQ(client_->request(second, runtime_, start_command("null")), "");
  EXPECT_EQ(logged("start"), 1u);
  EXPECT_EQ(fake_processes().size(), 1u);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_EQ(fake_processes().size(), 1u);
  ASSERT_EQ(client_->request(second, runtime_, R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(within(10s, [&] { return fake_processes().empty(); }));
}

// One server carries both tasks, so its death has to be reported to both and not just to the one
// that used it last.
TEST_F(DeepSeekOverWebSocket, AnOutsideKillReachesEveryTask) {
  script("{}");
  const std::string second = e2e::new_uuid();
  ASSERT_EQ(client_->request(session_, runtime_, start_command("null")), "");
  ASSERT_EQ(client_->request(second, runtime_, start_command("null")), "");
  const auto fakes = fake_processes();
  // Asserted, not expected, because the next line takes the first pid from the list.
  ASSERT_EQ(fakes.size(), 1u);
  ::kill(fakes[0], SIGKILL);
  for (const auto& task : {session_, second}) {
    ASSERT_TRUE(client_->wait_kind(task, "processExited")) << client_->describe(task);
    const auto seen = kinds(task);
    // Guards the index below: with fewer than two events the unsigned subtraction would wrap.
    ASSERT_GE(seen.size(), 2u);
    // The error comes right before processExited. SIGKILL is signal 9, reported shell-style as 128
    // + 9 = 137. The raw string needs its own delimiter because the text itself contains `)"`.
    EXPECT_EQ(seen[seen.size() - 2], R"x(error "DeepSeek Harness exited (exit code: 137)")x") << client_->describe(task);
  }
}

}  // namespace
}  // namespace orvo::acceptance
