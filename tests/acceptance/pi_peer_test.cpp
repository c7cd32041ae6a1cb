// The Pi driver drives the real Pi, pinned by version, which talks to the
// fake model server on loopback instead of a real model: first the driver
// alone, then the real daemon over WebSocket as the desktop drives it.

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "providers/common/help_probe.hpp"
#include "providers/pi/launch.hpp"
#include "providers/pi/models.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/task_records.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/providers/pi/events.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/runtime_events.hpp"
#include "tests/support/temp_dir.hpp"
#include "workspace/git_commit.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using providers::pi::test::describe;

constexpr std::string_view kPiVersion = "0.73.1";

fs::path peers_folder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && *cache != '\0') return fs::path(cache) / "orvo-peers";
  return fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".cache" / "orvo-peers";
}

// The pinned Pi, or why there is none.
struct PiPeer {
  fs::path binary;
  std::string unavailable;
};

PiPeer find_pi_peer() {
  PiPeer peer;
  const std::string folder = "pi-coding-agent-" + std::string(kPiVersion);
  const char* chosen = std::getenv("ORVO_PI_BINARY");
  peer.binary = chosen && *chosen ? fs::path(chosen) : peers_folder() / folder / "node_modules" / ".bin" / "pi";
  if (!fs::exists(peer.binary)) {
    std::string note = test_support::read_text(peers_folder() / (folder + ".unavailable"));
    while (!note.empty() && note.back() == '\n') note.pop_back();
    peer.unavailable = note.empty() ? "Pi " + std::string(kPiVersion) + " is not installed at " +
                                          peer.binary.string() + "; scripts/setup.sh installs it"
                                    : note;
  }
  return peer;
}

class PiPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Found once: the tests point HOME elsewhere.
    static const PiPeer peer = find_pi_peer();
    peer_ = peer;
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    for (auto sub : {"home", "tmp", "agent", "work"}) fs::create_directories(dir_.path() / sub);
    server_ = std::make_unique<FakeModelServer>(dir_.path() / "model-requests.jsonl");
    std::ofstream(agent_dir() / "models.json")
        << R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:)" << server_->port()
        << R"(/v1","api":"openai-completions","apiKey":"fake-key",)"
        << R"("compat":{"supportsDeveloperRole":false,"supportsReasoningEffort":false},)"
        << R"("models":[{"id":"fake-model","contextWindow":100000}]}}})";
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    ::setenv("PI_CODING_AGENT_DIR", agent_dir().c_str(), 1);
    ::setenv("PI_OFFLINE", "1", 1);
    providers::forget_program_help_for_testing();
  }

  void TearDown() override {
    handle_.reset();
    // The next test's temporary folders must not land in this one's.
    ::unsetenv("TMPDIR");
    if (events_) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto event = events_->recv_for(100ms);
        if (!event && event.error() == RecvError::disconnected) break;
      }
    }
  }

  fs::path agent_dir() const { return dir_.path() / "agent"; }
  fs::path work() const { return dir_.path() / "work"; }

  // Pi names the files its processes read in their environment: a process
  // that has this test's agent folder there is one of its Pis, or the
  // daemon that passes the folder on.
  virtual std::vector<pid_t> pi_processes() const {
    return processes_with_env("PI_CODING_AGENT_DIR=" + agent_dir().string());
  }
  bool no_pi_within(std::chrono::seconds limit) const {
    for (const auto deadline = std::chrono::steady_clock::now() + limit;
         !pi_processes().empty() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(50ms);
    return pi_processes().empty();
  }

  void start(std::optional<protocol::ProviderResumeCursor> cursor = std::nullopt) {
    providers::DriverStartOptions options;
    options.binary = peer_.binary;
    options.cwd = work();
    options.model = "fake/fake-model";
    options.provider_cursor = std::move(cursor);
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(receiver));
    providers::pi::PiTimings timings;
    timings.rpc_timeout = 60s;  // a loaded machine starts Node slowly
    auto handle = providers::pi::launch_pi(false, std::move(options), std::move(sender), {{}, timings});
    ASSERT_TRUE(handle) << handle.error().diagnostic();
    handle_ = *handle;
  }

  // Events until one whose description starts with `last`, or 90 s.
  std::vector<std::string> until(const std::string& last) {
    return test_support::events_until(*events_, last, describe, 90s);
  }

  // The text deltas of a turn, joined.
  static std::string text_of(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& e : events)
      if (e.starts_with("textDelta ")) text += json::parse(e.substr(10))->as_string();
    return text;
  }

  PiPeer peer_;
  test_support::TempDir dir_{"orvo-pi-peer"};
  std::unique_ptr<FakeModelServer> server_;
  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  std::shared_ptr<providers::pi::PiDriverHandle> handle_;
};

TEST_F(PiPeerTest, RunsTurnsToolsCancelsAndCopiesSessions) {
  start();
  auto started = until("usageUpdated");
  ASSERT_EQ(started.size(), 2u);
  auto connected = json::parse(started[0].substr(std::string("connected ").size()));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->find("provider")->as_string(), "pi");
  const std::string session_file = connected->find("sessionFile")->as_string();
  EXPECT_TRUE(session_file.starts_with(agent_dir().string())) << session_file;
  EXPECT_TRUE(started[1].ends_with(R"("contextWindow":100000})")) << started[1];

  handle_->prompt("Say hello");
  auto hello = until("turnFinished");
  EXPECT_EQ(hello.front(), "turnStarted");
  EXPECT_EQ(text_of(hello), "Hello from the fake model.");
  EXPECT_NE(std::find(hello.begin(), hello.end(), R"(usageUpdated {"contextTokens":17,"contextWindow":null})"),
            hello.end());
  EXPECT_EQ(hello.back(), R"(turnFinished {"success":true,"summary":null})");

  handle_->prompt("USE_TOOL");
  auto tool = until("turnFinished");
  std::vector<std::string> activity;
  for (const auto& e : tool)
    if (e.starts_with("richActivity")) activity.push_back(e);
  ASSERT_GE(activity.size(), 2u);
  for (const auto& e : activity) EXPECT_NE(e.find(R"("command" Run command)"), std::string::npos) << e;
  EXPECT_NE(activity.back().find("complete"), std::string::npos);
  EXPECT_NE(activity.back().find("fake-tool-ran"), std::string::npos);
  EXPECT_TRUE(fs::exists(work() / "tool-marker.txt"));
  EXPECT_TRUE(text_of(tool).ends_with("(saw tool result)")) << text_of(tool);

  handle_->prompt("SLOW");
  until("textDelta");
  const auto cancelled_at = std::chrono::steady_clock::now();
  handle_->cancel();
  auto slow = until("turnFinished");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  EXPECT_LT(text_of(slow).size(), 800u);

  // Forking away the last two turns keeps the first prompt only; the task
  // goes on in its own session.
  auto forked = handle_->fork(2);
  ASSERT_TRUE(forked) << forked.error().diagnostic();
  const auto* fork_cursor = std::get_if<protocol::PiResumeCursor>(&*forked);
  ASSERT_TRUE(fork_cursor && fork_cursor->session_file);
  const std::string copy = test_support::read_text(*fork_cursor->session_file);
  EXPECT_NE(copy.find("Say hello"), std::string::npos);
  EXPECT_EQ(copy.find("USE_TOOL"), std::string::npos);
  handle_->prompt("hello again");
  EXPECT_EQ(text_of(until("turnFinished")), "Hello from the fake model.");
  EXPECT_NE(test_support::read_text(session_file).find("hello again"), std::string::npos);

  auto rolled = handle_->rollback(1);
  ASSERT_TRUE(rolled) << rolled.error().diagnostic();
  ASSERT_TRUE(*rolled);
  EXPECT_NE(protocol::get_resume_cursor_id(**rolled), connected->find("sessionId")->as_string());

  // Closing leaves no Pi behind.
  handle_.reset();
  EXPECT_TRUE(no_pi_within(10s));
}

TEST_F(PiPeerTest, ListsItsModels) {
  auto listing = providers::pi::list_pi_models(peer_.binary, false, 60s);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->models.size(), 1u);
  EXPECT_EQ(listing->models[0].find("id")->as_string(), "fake-model");
  EXPECT_EQ(listing->default_model, "fake/fake-model");
  EXPECT_EQ(listing->thinking_level, "off");
}

TEST_F(PiPeerTest, ProposesACommitSubject) {
  test_support::GitRepo repo;
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  protocol::AgentInvocation invocation;
  invocation.provider = protocol::ProviderKind::pi;
  invocation.binary = peer_.binary;
  invocation.model = "fake/fake-model";
  auto subject = workspace::generate_commit_message(repo.root(), false, invocation);
  ASSERT_TRUE(subject) << subject.error().diagnostic();
  EXPECT_EQ(*subject, "Add the fake change");
}

// A Pi task run by the real daemon, as the desktop runs one.
class PiOverWebSocket : public PiPeerTest {
 protected:
  void SetUp() override {
    PiPeerTest::SetUp();
    if (IsSkipped()) return;
    // Pi names itself "pi" in its command line once it runs: a wrapper
    // keeps the arguments it was given, one start a line.
    std::ofstream(wrapper()) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << argv_log().string() << "'\nexec '"
                             << peer_.binary.string() << "' \"$@\"\n";
    fs::permissions(wrapper(), fs::perms::owner_all);
    launch_daemon();
  }
  // A daemon on this test's files, and a client of it.
  void launch_daemon() {
    // The daemon's harness gives it a private HOME; the rest is the peer's.
    std::vector<std::string> env = {"TMPDIR=" + (dir_.path() / "tmp").string(),
                                    "PI_CODING_AGENT_DIR=" + agent_dir().string(), "PI_OFFLINE=1"};
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  void TearDown() override {
    expect_no_sanitizer_report(daemon_.get());
    PiPeerTest::TearDown();
  }

  fs::path wrapper() const { return dir_.path() / "pi-wrapper"; }
  fs::path argv_log() const { return dir_.path() / "pi-arguments.txt"; }
  std::vector<pid_t> pi_processes() const override {
    auto found = PiPeerTest::pi_processes();
    if (daemon_) std::erase(found, daemon_->pid());
    return found;
  }
  // The error of a request of this test's runtime, "" when it succeeded.
  std::string request(const std::string& command) { return client_->request(session_, runtime_, command); }
  // Starts this test's task, or another runtime of `session`, on `cursor`
  // (JSON, "null" for a new session).
  std::string start_task(const std::string& cursor = "null") { return start_runtime(session_, runtime_, cursor); }
  std::string start_runtime(const std::string& session, const std::string& runtime, const std::string& cursor) {
    return client_->request(session, runtime,
                            R"({"type":"start","options":{"provider":"pi","binary":")" + wrapper().string() +
                                R"(","cwd":")" + work().string() +
                                R"(","mode":"fullAccess","interactionMode":"build","model":"fake/fake-model",)"
                                R"("computerUseEnabled":false,"providerCursor":)" +
                                cursor + "}}");
  }
  // The user messages of the model request whose last one holds `last`.
  std::vector<std::string> prompts_sent_with(const std::string& last) {
    std::vector<std::string> found;
    for (const auto& request : server_->requests()) {
      const auto* messages = member_at(request, {"body", "messages"});
      if (!messages || !messages->is_array()) continue;
      std::vector<std::string> users;
      for (const auto& message : messages->as_array()) {
        if (text_at(message, {"role"}) != "user") continue;
        const auto* content = message.find("content");
        std::string text;
        if (content && content->is_string()) text = content->as_string();
        if (content && content->is_array())
          for (const auto& block : content->as_array()) text += text_at(block, {"text"});
        users.push_back(text);
      }
      if (!users.empty() && users.back().find(last) != std::string::npos) found = users;
    }
    return found;
  }
  // The payload of a request's answer, or null when it failed.
  json::Value answer(const std::string& command) {
    auto response = client_->respond(session_, runtime_, command);
    const json::Value* payload = response ? member_at(*response, {"outcome", "payload"}) : nullptr;
    EXPECT_NE(payload, nullptr) << command << ": " << (response ? json::to_string(*response) : "no response");
    return payload ? *payload : json::Value();
  }
  void prompt(const std::string& text) {
    ASSERT_EQ(request(R"({"type":"prompt","prompt":")" + text + R"("})"), "");
  }
  // The events from the `from`th to the end of the next turn.
  std::vector<Event> turn(std::size_t from) {
    EXPECT_TRUE(client_->wait_kind(session_, "turnFinished", from, 90s)) << client_->describe(session_);
    const auto& all = client_->events(session_);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::size_t seen() { return client_->events(session_).size(); }

  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

TEST_F(PiOverWebSocket, RunsATaskFromStartToClose) {
  ASSERT_EQ(request(R"({"type":"start","options":{"provider":"pi","binary":")" + wrapper().string() +
                    R"(","cwd":")" + work().string() +
                    R"(","mode":"fullAccess","interactionMode":"build","model":"fake/fake-model",)"
                    R"("computerUseEnabled":false,"providerCursor":null}})"),
            "");
  ASSERT_TRUE(client_->wait_kind(session_, "usageUpdated", 0, 90s)) << client_->describe(session_);
  const auto& events = client_->events(session_);
  ASSERT_EQ(events.size(), 2u) << client_->describe(session_);
  EXPECT_EQ(events[0].sequence, 1u);
  ASSERT_EQ(events[0].kind, "connected");
  EXPECT_EQ(text_at(events[0].payload, {"provider"}), "pi");
  const std::string pi_session = text_at(events[0].payload, {"sessionId"});
  const fs::path session_file = text_at(events[0].payload, {"sessionFile"});
  EXPECT_FALSE(pi_session.empty());
  EXPECT_TRUE(session_file.string().starts_with(agent_dir().string() + "/")) << session_file;
  EXPECT_EQ(json::to_string(events[1].payload), R"({"contextTokens":0,"contextWindow":100000})");

  // The Pi on npm lists no "--approve" in its help: it runs in RPC mode
  // alone.
  EXPECT_EQ(test_support::read_text(argv_log()), "--help\n--mode rpc\n");
  const auto pis = pi_processes();
  ASSERT_EQ(pis.size(), 1u);
  // Other tests' Pis may run meanwhile: only this one's environment counts.
  const auto skipping = processes_with_env("PI_SKIP_VERSION_CHECK=1");
  EXPECT_NE(std::find(skipping.begin(), skipping.end(), pis[0]), skipping.end());

  std::size_t from = seen();
  prompt("Say hello");
  auto hello = turn(from);
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello.front().kind, "turnStarted");
  EXPECT_EQ(joined_text(hello), "Hello from the fake model.");
  EXPECT_TRUE(std::any_of(hello.begin(), hello.end(), [](const Event& e) {
    return e.kind == "usageUpdated" && json::to_string(e.payload) == R"({"contextTokens":17,"contextWindow":null})";
  })) << client_->describe(session_);
  EXPECT_EQ(json::to_string(hello.back().payload), R"({"success":true,"summary":null})");

  // A tool call: one activity, begun, updated and ended.
  from = seen();
  prompt("USE_TOOL");
  auto tool = turn(from);
  std::vector<const Event*> activity;
  for (const auto& e : tool)
    if (e.kind == "richActivity") activity.push_back(&e);
  ASSERT_GE(activity.size(), 3u) << client_->describe(session_);
  for (const auto* e : activity) {
    EXPECT_EQ(text_at(e->payload, {"source_id"}), text_at(activity[0]->payload, {"source_id"}));
    EXPECT_EQ(text_at(e->payload, {"kind"}), "command");
    EXPECT_EQ(text_at(e->payload, {"title"}), "Run command");
  }
  EXPECT_EQ(json::to_string(*member_at(activity.front()->payload, {"complete"})), "false");
  EXPECT_EQ(json::to_string(*member_at(activity.back()->payload, {"complete"})), "true");
  EXPECT_NE(text_at(activity.back()->payload, {"output"}).find("fake-tool-ran"), std::string::npos)
      << client_->describe(session_);
  EXPECT_TRUE(fs::exists(work() / "tool-marker.txt"));
  EXPECT_TRUE(joined_text(tool).ends_with("(saw tool result)")) << joined_text(tool);

  // Every event so far, numbered without a gap.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].sequence, i + 1) << client_->describe(session_);

  // Forking away the last of the two turns keeps the first prompt only.
  const auto forked = answer(R"({"type":"fork","turnsToRemove":1})");
  EXPECT_EQ(text_at(forked, {"cursor", "provider"}), "pi") << json::to_string(forked);
  const std::string copy_id = text_at(forked, {"cursor", "sessionId"});
  EXPECT_FALSE(copy_id.empty());
  EXPECT_NE(copy_id, pi_session);
  const std::string copy = test_support::read_text(text_at(forked, {"cursor", "sessionFile"}));
  EXPECT_NE(copy.find("Say hello"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("USE_TOOL"), std::string::npos) << copy;

  // The task goes on in its own session.
  from = seen();
  prompt("hello again");
  EXPECT_EQ(joined_text(turn(from)), "Hello from the fake model.");
  EXPECT_NE(test_support::read_text(session_file).find("hello again"), std::string::npos);

  // A cancel cuts a slow reply short.
  from = seen();
  prompt("SLOW");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 90s)) << client_->describe(session_);
  const auto cancelled_at = e2e::Clock::now();
  ASSERT_EQ(request(R"({"type":"cancel"})"), "");
  auto slow = turn(from);
  EXPECT_LT(e2e::Clock::now() - cancelled_at, 5s);
  EXPECT_LT(joined_text(slow).size(), 800u);

  // A rewind by one turn answers the rolled-back cursor.
  const auto rolled = answer(R"({"type":"rollback","turns":1})");
  EXPECT_EQ(text_at(rolled, {"cursor", "provider"}), "pi") << json::to_string(rolled);
  EXPECT_FALSE(text_at(rolled, {"cursor", "sessionId"}).empty()) << json::to_string(rolled);
  EXPECT_NE(text_at(rolled, {"cursor", "sessionId"}), pi_session);

  ASSERT_EQ(request(R"({"type":"closeSession"})"), "");
  EXPECT_TRUE(no_pi_within(10s));
}

// A steer is a user message of Pi's session, and a fork point of its own:
// the fork and the rewind still cut at the task's turns.
TEST_F(PiOverWebSocket, SteeredTaskForksAndRewindsExactly) {
  ASSERT_EQ(start_task(), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected", 0, 90s)) << client_->describe(session_);
  for (const char* text : {"Say hello", "A second prompt"}) {
    const auto from = seen();
    prompt(text);
    turn(from);
  }
  // The third turn is steered while its slow reply runs.
  auto from = seen();
  prompt("SLOW third prompt");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 90s)) << client_->describe(session_);
  ASSERT_EQ(request(R"({"type":"steer","prompt":"A steer of the third"})"), "");
  auto third = turn(from);
  EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](const Event& e) { return e.kind == "steerAccepted"; }))
      << client_->describe(session_);
  EXPECT_NE(prompts_sent_with("A steer of the third"), std::vector<std::string>{}) << "the steer never reached the model";

  // Forked at the second response: a task on the copy sends the first two
  // prompts and its own, nothing of the third turn.
  const auto forked = answer(R"({"type":"fork","turnsToRemove":1})");
  const auto* cursor = member_at(forked, {"cursor"});
  ASSERT_NE(cursor, nullptr) << json::to_string(forked);
  const std::string fork_session = e2e::new_uuid();
  const std::string fork_runtime = e2e::new_uuid();
  ASSERT_EQ(start_runtime(fork_session, fork_runtime, json::to_string(*cursor)), "");
  ASSERT_EQ(client_->request(fork_session, fork_runtime, R"({"type":"prompt","prompt":"After the fork"})"), "");
  ASSERT_TRUE(client_->wait_kind(fork_session, "turnFinished", 0, 90s)) << client_->describe(fork_session);
  EXPECT_EQ(prompts_sent_with("After the fork"),
            (std::vector<std::string>{"Say hello", "A second prompt", "After the fork"}));
  ASSERT_EQ(client_->request(fork_session, fork_runtime, R"({"type":"closeSession"})"), "");

  // Rewound to the third message: the task's own next request is the same.
  const auto rolled = answer(R"({"type":"rollback","turns":1})");
  ASSERT_NE(member_at(rolled, {"cursor", "sessionId"}), nullptr) << json::to_string(rolled);
  from = seen();
  prompt("After the rewind");
  turn(from);
  EXPECT_EQ(prompts_sent_with("After the rewind"),
            (std::vector<std::string>{"Say hello", "A second prompt", "After the rewind"}));
  ASSERT_EQ(request(R"({"type":"closeSession"})"), "");
}

// The user messages of a Pi session file, in order; none when it has none.
std::vector<std::string> session_prompts(const fs::path& file) {
  std::vector<std::string> prompts;
  std::istringstream lines(test_support::read_text(file));
  for (std::string line; std::getline(lines, line);) {
    auto entry = json::parse(line);
    if (!entry || text_at(*entry, {"type"}) != "message" || text_at(*entry, {"message", "role"}) != "user") continue;
    const auto* content = member_at(*entry, {"message", "content"});
    std::string text;
    if (content && content->is_string()) text = content->as_string();
    if (content && content->is_array())
      for (const auto& block : content->as_array()) text += text_at(block, {"text"});
    prompts.push_back(text);
  }
  return prompts;
}

// A steer and a prompt queued during a turn leave fork points of their own
// in Pi's session. How many each turn left outlives the daemon: after a
// restart, a fork and two rewinds made as the desktop makes them still cut
// at the task's turns.
TEST_F(PiOverWebSocket, SteeredTaskForksAndRewindsExactlyAfterARestart) {
  namespace cmd = protocol::command;
  test_support::init_git_repo_at(work());
  const protocol::Project project = e2e::project_at(work());
  // The task as the desktop keeps it once its six turns ran; each command
  // below stores the turns that ran so far.
  const protocol::AgentSession full = e2e::task_with_turns(project, protocol::ProviderKind::pi, std::nullopt, 6);
  e2e::seed_turn_refs(work(), full.id, 6);
  const std::string id = full.id.to_string();
  auto store = [&](protocol::AgentSession task) {
    auto text = e2e::command_text(cmd::SaveTaskState{.projects = {project}, .live_session_ids = {}, .sessions = {task}});
    ASSERT_EQ(client_->request(e2e::new_uuid(), e2e::new_uuid(), text), "");
  };
  auto first_turns = [&](std::size_t count, const json::Value& cursor) {
    protocol::AgentSession task = full;
    task.turns.resize(count);
    task.messages.resize(2 * count);
    task.provider_cursor = e2e::read_as<protocol::ProviderResumeCursor>(&cursor);
    return task;
  };
  auto configure = [&] {
    protocol::DaemonSettings settings;
    settings.provider_binary_overrides[protocol::ProviderKind::pi] = wrapper().string();
    ASSERT_EQ(client_->request(e2e::new_uuid(), e2e::new_uuid(), e2e::command_text(cmd::UpdateSettings{settings})), "");
  };
  // Starts a runtime of `task` on `cursor` and gives the cursor it reports.
  std::string runtime;
  auto start = [&](const std::string& task, const std::string& cursor) {
    runtime = e2e::new_uuid();
    const auto from = client_->events(task).size();
    EXPECT_EQ(start_runtime(task, runtime, cursor), "");
    EXPECT_TRUE(client_->wait_kind(task, "connected", from, 90s)) << client_->describe(task);
    const auto& events = client_->events(task);
    return from < events.size() ? events[from].payload : json::Value();
  };
  auto send = [&](const std::string& task, const std::string& command) {
    EXPECT_EQ(client_->request(task, runtime, command), "") << command;
  };
  auto prompt_text = [](const std::string& text) { return R"({"type":"prompt","prompt":")" + text + R"("})"; };
  // Runs a turn; `during`, when given, is sent once the slow reply streams.
  auto run_turn = [&](const std::string& task, const std::string& text, const std::string& during = "") {
    const auto from = client_->events(task).size();
    send(task, prompt_text(text));
    if (!during.empty()) {
      EXPECT_TRUE(client_->wait_kind(task, "textDelta", from, 90s)) << client_->describe(task);
      send(task, during);
    }
    EXPECT_TRUE(client_->wait_kind(task, "turnFinished", from, 90s)) << client_->describe(task);
  };
  const std::vector<std::string> first_two = {"Say hello first", "A second prompt"};
  const std::string close = R"({"type":"closeSession"})";

  configure();
  const json::Value cursor = start(id, "null");
  run_turn(id, first_two[0]);
  run_turn(id, first_two[1]);
  run_turn(id, "A third prompt");
  run_turn(id, "SLOW fourth prompt", R"({"type":"steer","prompt":"A steer of the fourth"})");
  run_turn(id, "SLOW fifth prompt", prompt_text("A prompt queued in the fifth"));
  EXPECT_TRUE(client_->wait_kind(id, "steerAccepted", 0, 1s)) << client_->describe(id);
  EXPECT_EQ(session_prompts(text_at(cursor, {"sessionFile"})),
            (std::vector<std::string>{"Say hello first", "A second prompt", "A third prompt", "SLOW fourth prompt",
                                      "A steer of the fourth", "SLOW fifth prompt", "A prompt queued in the fifth"}));
  store(first_turns(5, cursor));

  // The application quits, which stops the daemon, and starts again.
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(daemon_->wait_exit());
  expect_no_sanitizer_report(daemon_.get());
  ASSERT_TRUE(no_pi_within(30s));
  client_.reset();
  daemon_.reset();
  launch_daemon();
  ASSERT_TRUE(client_);

  // The task resumes in its own session and runs one more turn.
  const json::Value resumed = start(id, json::to_string(cursor));
  EXPECT_EQ(text_at(resumed, {"sessionId"}), text_at(cursor, {"sessionId"}));
  run_turn(id, "A sixth prompt");
  store(first_turns(6, resumed));
  // The record of the earlier run was there.
  EXPECT_EQ(daemon_->err().text().find("fork-point"), std::string::npos) << daemon_->err().text();

  // Forked at the second response: the copy holds prompts 1 and 2, and a
  // task on it sends the model those and its own.
  auto fork = client_->respond(id, e2e::new_uuid(), e2e::command_text(cmd::ForkSessionFromResponse{2}));
  const json::Value* forked = fork ? member_at(*fork, {"outcome", "payload", "session"}) : nullptr;
  ASSERT_NE(forked, nullptr) << (fork ? json::to_string(*fork) : "no answer");
  const json::Value* fork_cursor = member_at(*forked, {"provider_cursor"});
  ASSERT_NE(fork_cursor, nullptr) << json::to_string(*forked);
  EXPECT_EQ(session_prompts(text_at(*fork_cursor, {"sessionFile"})), first_two);
  const std::string fork_id = text_at(*forked, {"id"});
  start(fork_id, json::to_string(*fork_cursor));
  run_turn(fork_id, "After the fork");
  EXPECT_EQ(prompts_sent_with("After the fork"),
            (std::vector<std::string>{"Say hello first", "A second prompt", "After the fork"}));
  send(fork_id, close);

  // Rewound to the third message, which the user edits and sends again.
  auto rewind = [&](std::uint64_t message) {
    auto reply = client_->respond(id, e2e::new_uuid(), e2e::command_text(cmd::RewindSessionToMessage{message}));
    const json::Value* task = reply ? member_at(*reply, {"outcome", "payload", "session"}) : nullptr;
    EXPECT_NE(task, nullptr) << (reply ? json::to_string(*reply) : "no answer");
    return task ? e2e::read_as<protocol::AgentSession>(task) : protocol::AgentSession{};
  };
  protocol::AgentSession rewound = rewind(3);
  ASSERT_TRUE(rewound.provider_cursor);
  const json::Value rewound_cursor = *json::to_value(*rewound.provider_cursor);
  EXPECT_EQ(session_prompts(text_at(rewound_cursor, {"sessionFile"})), first_two);
  const json::Value edited = start(id, json::to_string(rewound_cursor));
  run_turn(id, "An edited third prompt");
  EXPECT_EQ(prompts_sent_with("An edited third prompt"),
            (std::vector<std::string>{"Say hello first", "A second prompt", "An edited third prompt"}));
  EXPECT_EQ(session_prompts(text_at(edited, {"sessionFile"})),
            (std::vector<std::string>{"Say hello first", "A second prompt", "An edited third prompt"}));
  rewound.turns.push_back(full.turns[2]);
  rewound.messages.insert(rewound.messages.end(), full.messages.begin() + 4, full.messages.begin() + 6);
  rewound.provider_cursor = e2e::read_as<protocol::ProviderResumeCursor>(&edited);
  store(rewound);

  // Rewound to the first message: nothing of the task is left.
  rewound = rewind(1);
  ASSERT_TRUE(rewound.provider_cursor);
  const json::Value emptied = start(id, json::to_string(*json::to_value(*rewound.provider_cursor)));
  run_turn(id, "A new first prompt");
  EXPECT_EQ(prompts_sent_with("A new first prompt"), (std::vector<std::string>{"A new first prompt"}));
  EXPECT_EQ(session_prompts(text_at(emptied, {"sessionFile"})), (std::vector<std::string>{"A new first prompt"}));
  send(id, close);
  EXPECT_TRUE(no_pi_within(30s));
}

// The payloads of the turnFinished events among `events`.
std::vector<std::string> turn_ends(const std::vector<Event>& events) {
  std::vector<std::string> found;
  for (const auto& e : events)
    if (e.kind == "turnFinished") found.push_back(json::to_string(e.payload));
  return found;
}

// How Pi 0.73.1 ends a turn: a failed model request and a cancel both end
// the turn failed, and a prompt sent during a turn is answered inside it.
TEST_F(PiOverWebSocket, TurnsEndAsPiEndsThem) {
  ASSERT_EQ(start_task(), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected", 0, 90s)) << client_->describe(session_);

  // HTTP 400 from the model: Pi ends the message with the reason only.
  auto from = seen();
  prompt("ERR400 please");
  auto failed = turn(from);
  std::vector<std::string> errors;
  for (const auto& e : failed)
    if (e.kind == "error") errors.push_back(e.payload.as_string());
  ASSERT_EQ(errors.size(), 1u) << client_->describe(session_);
  EXPECT_NE(errors[0].find("The fake model was told to fail (ERR400)."), std::string::npos) << errors[0];
  EXPECT_EQ(turn_ends(failed), (std::vector<std::string>{R"({"success":false,"summary":"Pi could not complete this turn"})"}));

  // A cancel: failed, without a reason and without an error.
  from = seen();
  prompt("SLOW to be cancelled");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 90s)) << client_->describe(session_);
  ASSERT_EQ(request(R"({"type":"cancel"})"), "");
  auto cancelled = turn(from);
  EXPECT_EQ(turn_ends(cancelled), (std::vector<std::string>{R"({"success":false,"summary":null})"}));
  EXPECT_TRUE(std::none_of(cancelled.begin(), cancelled.end(), [](const Event& e) { return e.kind == "error"; }))
      << client_->describe(session_);

  // A prompt during a slow reply: one turn, which ends after both answers.
  from = seen();
  prompt("SLOW with a second prompt");
  ASSERT_TRUE(client_->wait_kind(session_, "textDelta", from, 90s)) << client_->describe(session_);
  prompt("hello while it runs");
  auto both = turn(from);
  EXPECT_EQ(turn_ends(both), (std::vector<std::string>{R"({"success":true,"summary":null})"})) << client_->describe(session_);
  EXPECT_TRUE(joined_text(both).starts_with("slow 0.")) << joined_text(both);
  EXPECT_TRUE(joined_text(both).ends_with("Hello from the fake model.")) << joined_text(both);
  EXPECT_TRUE(std::none_of(both.begin(), both.end(), [](const Event& e) { return e.kind == "error"; }))
      << client_->describe(session_);
  // Nothing of it comes after its end: the next turn starts clean.
  from = seen();
  prompt("Say hello once more");
  auto next = turn(from);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front().kind, "turnStarted") << client_->describe(session_);
  EXPECT_EQ(joined_text(next), "Hello from the fake model.");
  ASSERT_EQ(request(R"({"type":"closeSession"})"), "");
}

// Extension commands and a prompt template. A command that asks a question
// and starts no run: the daemon dismisses the dialog at once, and the task's
// turn ends once the command ran, without an error. A command that sends a
// message, and a template, run their turns as a prompt does.
TEST_F(PiOverWebSocket, ExtensionCommandsAndTemplatesEndTheirTurns) {
  fs::create_directories(agent_dir() / "extensions");
  std::ofstream(agent_dir() / "extensions" / "commands.ts")
      << "import { writeFileSync } from \"node:fs\";\n"
         "export default function (pi: any) {\n"
         "  pi.registerCommand(\"ask\", {\n"
         "    description: \"Asks before it writes its marker\",\n"
         "    handler: async (_args: string, ctx: any) => {\n"
         "      const sure = await ctx.ui.confirm(\"Sure?\", \"Write the marker?\");\n"
         "      writeFileSync(process.cwd() + \"/ask-marker.txt\", String(sure));\n"
         "    },\n"
         "  });\n"
         "  pi.registerCommand(\"send\", {\n"
         "    description: \"Sends a message of its own\",\n"
         "    handler: async (args: string) => {\n"
         "      pi.sendUserMessage(\"Say hello from the command \" + args);\n"
         "    },\n"
         "  });\n"
         "}\n";
  fs::create_directories(agent_dir() / "prompts");
  std::ofstream(agent_dir() / "prompts" / "greet.md")
      << "---\ndescription: Greets\n---\nSay hello from the template $@\n";
  ASSERT_EQ(start_task(), "");
  // The start-up's last event.
  ASSERT_TRUE(client_->wait_kind(session_, "usageUpdated", 0, 90s)) << client_->describe(session_);

  auto from = seen();
  const auto asked_at = e2e::Clock::now();
  prompt("/ask");
  // Generous for a loaded machine; it takes milliseconds.
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, 20s)) << client_->describe(session_);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - asked_at);
  RecordProperty("ask_turn_ms", static_cast<int>(took.count()));
  const auto& all = client_->events(session_);
  const std::vector<Event> asked(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  ASSERT_EQ(asked.size(), 1u) << client_->describe(session_);
  EXPECT_EQ(turn_ends(asked), (std::vector<std::string>{R"({"success":true,"summary":null})"}));
  EXPECT_EQ(test_support::read_text(work() / "ask-marker.txt"), "false");

  // Each turn starts afresh: nothing of the one before comes after its end.
  struct Run {
    const char* prompt;
    const char* sent;  // what the model is asked
  };
  for (const auto& run : {Run{"/send now", "Say hello from the command now"},
                          Run{"/greet warmly", "Say hello from the template warmly"}}) {
    SCOPED_TRACE(run.prompt);
    from = seen();
    prompt(run.prompt);
    auto ran = turn(from);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.front().kind, "turnStarted") << client_->describe(session_);
    EXPECT_EQ(joined_text(ran), "Hello from the fake model.");
    EXPECT_EQ(turn_ends(ran), (std::vector<std::string>{R"({"success":true,"summary":null})"}));
    EXPECT_TRUE(std::none_of(ran.begin(), ran.end(), [](const Event& e) { return e.kind == "error"; }))
        << client_->describe(session_);
    EXPECT_NE(prompts_sent_with(run.sent), std::vector<std::string>{});
  }
  ASSERT_EQ(request(R"({"type":"closeSession"})"), "");
}

// A session file whose header was damaged: Pi would open a new session and
// write it over the file. The start fails naming both sessions, and the
// damaged bytes are kept beside the file.
TEST_F(PiOverWebSocket, ResumeOfADamagedSessionFailsAndKeepsItsBytes) {
  // Pi writes a session's file only once it has an answer: a task never
  // answered resumes into a new session, as nothing of it can be lost.
  {
    const std::string unanswered = e2e::new_uuid();
    const std::string runtime = e2e::new_uuid();
    ASSERT_EQ(start_runtime(unanswered, runtime, "null"), "");
    ASSERT_TRUE(client_->wait_kind(unanswered, "connected", 0, 90s)) << client_->describe(unanswered);
    const auto cursor = client_->events(unanswered).front().payload;
    ASSERT_FALSE(fs::exists(text_at(cursor, {"sessionFile"})));
    ASSERT_EQ(client_->request(unanswered, runtime, R"({"type":"closeSession"})"), "");
    const std::string resumed = e2e::new_uuid();
    const std::string again = e2e::new_uuid();
    ASSERT_EQ(start_runtime(resumed, again, json::to_string(cursor)), "");
    ASSERT_TRUE(client_->wait_kind(resumed, "connected", 0, 90s)) << client_->describe(resumed);
    EXPECT_NE(text_at(client_->events(resumed).front().payload, {"sessionId"}), text_at(cursor, {"sessionId"}));
    ASSERT_EQ(client_->request(resumed, again, R"({"type":"closeSession"})"), "");
  }
  ASSERT_TRUE(no_pi_within(30s));

  ASSERT_EQ(start_task(), "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected", 0, 90s)) << client_->describe(session_);
  const auto& first = client_->events(session_).front();
  const std::string pi_session = text_at(first.payload, {"sessionId"});
  const fs::path session_file = text_at(first.payload, {"sessionFile"});
  const std::string cursor = json::to_string(first.payload);
  auto from = seen();
  prompt("Say hello");
  turn(from);
  ASSERT_EQ(request(R"({"type":"closeSession"})"), "");
  ASSERT_TRUE(no_pi_within(30s));

  std::string bytes = test_support::read_text(session_file);
  ASSERT_TRUE(bytes.starts_with(R"({"type":"session")")) << bytes.substr(0, 200);
  bytes.replace(0, 16, R"({"type":"sessio)");
  std::ofstream(session_file, std::ios::binary | std::ios::trunc) << bytes;

  const std::string again = e2e::new_uuid();
  const std::string runtime = e2e::new_uuid();
  ASSERT_EQ(start_runtime(again, runtime, cursor), "");
  ASSERT_TRUE(client_->wait_kind(again, "turnFinished", 0, 90s)) << client_->describe(again);
  const auto& events = client_->events(again);
  ASSERT_GE(events.size(), 2u) << client_->describe(again);
  const auto error = std::find_if(events.begin(), events.end(), [](const Event& e) {
    return e.kind == "error" && e.payload.is_string() && e.payload.as_string().starts_with("Could not initialize");
  });
  ASSERT_NE(error, events.end()) << client_->describe(again);
  const std::string text = error->payload.as_string();
  EXPECT_TRUE(text.starts_with("Could not initialize Pi: Pi opened session ")) << text;
  EXPECT_NE(text.find(" instead of " + pi_session + "; the damaged session file was copied to "), std::string::npos)
      << text;
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":false,"summary":"Pi could not initialize this session"})");
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(session_file.parent_path()))
    if (entry.path().filename().string().starts_with(session_file.filename().string() + ".corrupt-"))
      kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(text.find(kept[0].string()), std::string::npos) << text;
  EXPECT_EQ(test_support::read_text(kept[0]), bytes);
  EXPECT_TRUE(no_pi_within(30s));
}

}  // namespace
}  // namespace orvo::acceptance
