// The Pi driver drives the real Pi, pinned by version, which talks to the
// fake model server on loopback instead of a real model: first the driver
// alone, then the real daemon over WebSocket as the desktop drives it.

#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "providers/common/help_probe.hpp"
#include "providers/pi/launch.hpp"
#include "providers/pi/models.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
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
    // The daemon's harness gives it a private HOME; the rest is the peer's.
    std::vector<std::string> env = {"TMPDIR=" + (dir_.path() / "tmp").string(),
                                    "PI_CODING_AGENT_DIR=" + agent_dir().string(), "PI_OFFLINE=1"};
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = std::move(env)});
    // Pi names itself "pi" in its command line once it runs: a wrapper
    // keeps the arguments it was given, one start a line.
    std::ofstream(wrapper()) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << argv_log().string() << "'\nexec '"
                             << peer_.binary.string() << "' \"$@\"\n";
    fs::permissions(wrapper(), fs::perms::owner_all);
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

}  // namespace
}  // namespace orvo::acceptance
