// The real daemon starts DeepSeek Harness tasks against tests/fakes/fake_dsh.
// DeepSeek Harness is not published on npm, so there is no real program to
// accept against; the fake speaks its local API. A client sees over
// WebSocket what a user of the desktop sees.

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

class DeepSeekOverWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "work");
    daemon_ = std::make_unique<e2e::DaemonProcess>(
        daemon_home_, e2e::DaemonOptions{.env = {mark_, "FAKE_DSH_LOG=" + log_path().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }

  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  fs::path log_path() const { return dir_.path() / "fake.log"; }

  std::string start_command(const std::string& cursor) const {
    return R"({"type":"start","options":{"provider":"deepSeek","binary":")" + std::string(ORVO_FAKES_DIR) +
           R"(/fake_dsh","cwd":")" + (dir_.path() / "work").string() +
           R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,"providerCursor":)" + cursor + "}}";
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
      if (!path.empty() && (!at || !at->is_string() || at->as_string() != path)) continue;
      ++n;
    }
    return n;
  }

  bool within(std::chrono::seconds limit, const std::function<bool()>& done) const {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::vector<pid_t> fake_processes() const {
    auto found = processes_with_env("FAKE_DSH_LOG=" + log_path().string());
    std::erase(found, daemon_->pid());
    return found;
  }

  test_support::TempDir dir_{"orvo-deepseek-daemon"};
  const std::string mark_ = "ORVO_DEEPSEEK_TEST=" + e2e::new_uuid();
  e2e::TempHome daemon_home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

TEST_F(DeepSeekOverWebSocket, AnotherProvidersCursorStartsNoServer) {
  EXPECT_EQ(client_->request(session_, runtime_, start_command(R"({"provider":"codex","threadId":"th-1"})")),
            "cannot resume DeepSeek Harness from a Codex CLI cursor");
  EXPECT_EQ(logged("start"), 0u);
  EXPECT_EQ(logged("help"), 0u);
}

TEST_F(DeepSeekOverWebSocket, ANewTaskReachesTheServerAndLeavesNothingRunning) {
  EXPECT_EQ(client_->request(session_, runtime_, start_command("null")), "DeepSeek Harness driver is not built yet");
  EXPECT_EQ(logged("start"), 1u);
  EXPECT_TRUE(within(10s, [&] { return fake_processes().empty(); }));
  // Every stream connection that was made has been closed.
  for (const std::string path : {"/api/events.mux", "/api/events.host"})
    EXPECT_TRUE(within(10s, [&] { return logged("ws_closed", path) == logged("upgrade", path); })) << path;
}

}  // namespace
}  // namespace orvo::acceptance
