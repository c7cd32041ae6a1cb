// The Pi driver drives the real Pi, pinned by version, which talks to the
// fake model server on loopback instead of a real model.

#include <stdlib.h>
#include <dirent.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "providers/common/help_probe.hpp"
#include "providers/pi/launch.hpp"
#include "providers/pi/models.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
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

// Pi names the files its processes read in their environment: a process
// that still has this test's agent folder there is one of its Pis.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), {});
    if (env.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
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
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processes_with("PI_CODING_AGENT_DIR=" + agent_dir().string()).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processes_with("PI_CODING_AGENT_DIR=" + agent_dir().string()).empty());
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

}  // namespace
}  // namespace orvo::acceptance
