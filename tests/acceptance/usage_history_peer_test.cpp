// The token-usage history of a real Claude Code session: two prompts through
// the daemon against the fake model server, then loadUsageHistory reads the
// transcript the peer wrote.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "json/json.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::acceptance {
namespace {

// What every reply of the fake model reports.
constexpr std::string_view kUsage =
    R"({"input_tokens":1234,"cache_read_input_tokens":567,"cache_creation_input_tokens":89,"output_tokens":42})";

// Members are destroyed in reverse order of declaration, so the client goes first, then the
// daemon, and only then the homes and the fake server they use. Keep that order when adding a
// member.
class ClaudeUsageHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = find_claude_peer();
    // GTEST_SKIP returns from SetUp, so the test body does not run on a machine without a usable
    // peer.
    if (!peer_.unavailable.empty()) GTEST_SKIP() << peer_.unavailable;
    ::setenv("ORVO_FAKE_MODEL_USAGE", std::string(kUsage).c_str(), 1);
    // The usage variable is set just around this construction, so the daemon started below does
    // not inherit it from the test process.
    server_ = std::make_unique<FakeModelServer>(peer_home_.model_log());
    ::unsetenv("ORVO_FAKE_MODEL_USAGE");
    // In POSIX notation JST-9 means nine hours ahead of UTC. CODEX_HOME names a temporary
    // directory, which keeps the Codex history of whoever runs the test out of the totals.
    std::vector<std::string> env = {"TZ=JST-9", "CODEX_HOME=" + (codex_home_.path()).string()};
    for (const auto& entry : peer_home_.peer_env(*server_)) {
      // These four would clash with the daemon's own home and search path. The "=" keeps the match
      // to whole names.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("PATH=")) {
        continue;
      }
      env.push_back(entry);
    }
    // A fresh price cache that names another model: the daemon fetches
    // nothing, and the peer's model stays unpriced.
    const auto data = daemon_home_.data() / "Tindlewharf";
    std::filesystem::create_directories(data);
    // The cache must be on disk before the daemon starts, and its time must be current to count as
    // fresh.
    test_support::write_text(data / "usage-model-rates.json",
                             R"({"fetched_at_ms":)" + std::to_string(unix_millis()) +
                                 R"(,"rates":{"some-other-model":[1,1,1,1]}})");
    daemon_ = std::make_unique<e2e::DaemonProcess>(daemon_home_, e2e::DaemonOptions{.env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  // GoogleTest calls this even after a skip in SetUp, when daemon_ is still null.
  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  // The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
  // characters.
  void prompt_and_wait(const std::string& text) {
    // Counted before the request: the wait then starts behind older events, and the second prompt
    // cannot be satisfied by the first one's turnFinished.
    const std::size_t from = client_->events(session_).size();
    ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
    ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", from, std::chrono::seconds(90)))
        << client_->describe(session_);
  }

  ClaudePeer peer_;
  PeerHome peer_home_;
  test_support::TempDir codex_home_{"orvo-usage-codex"};
  std::unique_ptr<FakeModelServer> server_;
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  // Both prompts share these ids, which is why the history must count one session.
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

TEST_F(ClaudeUsageHistory, TwoPromptsAreTwoRecordsOfOneSession) {
  const std::string start = R"({"type":"start","options":{"provider":"claude","binary":")" + peer_.binary.string() +
                            R"(","cwd":")" + peer_home_.work().string() +
                            R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,"providerCursor":null}})";
  ASSERT_EQ(client_->request(session_, runtime_, start), "");
  // Prompts are sent only once the peer has connected; 0 searches from the first event.
  ASSERT_TRUE(client_->wait_kind(session_, "connected", 0)) << client_->describe(session_);
  prompt_and_wait("first prompt");
  prompt_and_wait("second prompt");

  const auto response = client_->respond(
      session_, runtime_,
      R"({"type":"loadUsageHistory","window":{"trailingDays":1},"projectRoots":[")" + peer_home_.work().string() + R"("]})");
  ASSERT_TRUE(response);
  const json::Value* history = member_at(*response, {"outcome", "payload", "history"});
  ASSERT_NE(history, nullptr) << json::to_string(*response);
  EXPECT_EQ(history->find("records")->as_u64(), 2u) << json::to_string(*history);
  // Twice kUsage: 2 x 1234 = 2468, 2 x 567 = 1134, 2 x 89 = 178 and 2 x 42 = 84. The fake reply
  // names no reasoning tokens, so that stays 0.
  EXPECT_EQ(json::to_string(*history->find("totals")),
            R"({"uncachedInput":2468,"cachedInput":1134,"cacheCreation":178,"output":84,"reasoning":0})");
  EXPECT_EQ(history->find("sessions")->as_u64(), 1u);
  const auto& projects = history->find("projects")->as_array();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].find("path")->as_string(), peer_home_.work().string());
  const auto& models = history->find("models")->as_array();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].find("provider")->as_string(), "claude");
  // The peer picks the model, so only its presence is checked.
  EXPECT_FALSE(models[0].find("model")->as_string().empty());
  EXPECT_EQ(history->find("pricing")->as_string(), "cached");
  // The cache prices only some-other-model, so the whole usage is unpriced and no saving can be
  // worked out.
  EXPECT_EQ(json::to_string(*history->find("quality")),
            R"({"providerReportedShare":0.0,"modelPricedShare":0.0,"unpricedShare":1.0,"cacheSavingsUsd":0.0})");
  EXPECT_TRUE(history->find("errors")->as_array().empty());
}

}  // namespace
}  // namespace orvo::acceptance
