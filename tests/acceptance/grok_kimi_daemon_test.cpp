// The real daemon runs Grok Build and Kimi Code tasks with the scripted ACP
// agent playing each, and reads their own session files: Grok's generated
// title and the failure Kimi wrote in its wire log.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "json/json.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::write_text;

// Fixture for agents that speak ACP. A test calls launch() with the agent's script, then start()
// or its own start request, and then plays the agent's side by writing session files under
// grok_home() or kimi_home(), where the daemon looks for them.
class AcpSessionFilesOverWebSocket : public ::testing::Test {
 protected:
  void launch(const std::string& script) {
    // Written before the daemon exists, because the path is handed over in its environment. The
    // two home variables point into the temp home, so that the files read are those the test
    // writes and not the user's own.
    write_text(home_.root() / "script.json", script);
    daemon_ = std::make_unique<e2e::DaemonProcess>(
        home_, e2e::DaemonOptions{.env = {"FAKE_ACP_SCRIPT=" + (home_.root() / "script.json").string(),
                                          "FAKE_ACP_LOG=" + agent_log().string(),
                                          "GROK_HOME=" + grok_home().string(),
                                          "KIMI_CODE_HOME=" + kimi_home().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  void TearDown() override { expect_no_sanitizer_report(daemon_.get()); }

  // The same fake binary plays whichever provider is named. ORVO_FAKES_DIR is joined to its
  // neighbours as adjacent string literals, so it has to be a literal itself.
  void start(const std::string& provider) {
    ASSERT_EQ(client_->request(session_, runtime_,
                               R"({"type":"start","options":{"provider":")" + provider +
                                   R"(","binary":")" ORVO_FAKES_DIR R"(/fake_acp_agent","cwd":"/tmp",)"
                                   R"("mode":"fullAccess","interactionMode":"build","computerUseEnabled":false,)"
                                   R"("providerCursor":null}})"),
              "");
    // An accepted start does not mean the session is open yet; prompts should follow this event.
    ASSERT_TRUE(client_->wait_kind(session_, "connected", 0)) << client_->describe(session_);
  }
  void prompt(const std::string& text) {
    ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"prompt","prompt":")" + text + R"("})"), "");
  }

  fs::path grok_home() const { return home_.root() / "grok"; }
  fs::path agent_log() const { return home_.root() / "agent.log"; }
  // Whether the agent has read a line holding `text`, waiting up to 30 s.
  bool agent_read(std::string_view text) const {
    for (auto deadline = e2e::Clock::now() + 30s; e2e::Clock::now() < deadline;) {
      if (test_support::read_text(agent_log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  fs::path kimi_home() const { return home_.root() / "kimi"; }

  // Declared first and so destroyed last, after the client and the daemon that use its files.
  e2e::TempHome home_;
  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  const std::string session_ = e2e::new_uuid();
  const std::string runtime_ = e2e::new_uuid();
};

TEST_F(AcpSessionFilesOverWebSocket, GroksGeneratedTitleArrivesAfterItsPromptCompletes) {
  const std::string grok_session = e2e::new_uuid();
  const fs::path summary = grok_home() / "sessions" / "2026-12" / grok_session / "summary.json";
  // The file exists from the beginning but holds no title, so the daemon has to keep looking.
  write_text(summary, R"({"generated_title":null})");
  const std::string complete = R"({"jsonrpc":"2.0","method":"_x.ai/session/prompt_complete","params":{"sessionId":")" +
                               grok_session + R"(","promptId":"$PROMPT_ID"}})";
  launch(R"({"new":{"sessionId":")" + grok_session + R"("},"prompts":[{"send":[)" + complete +
         R"(],"stop":"end_turn"},{"send":[)" + complete + R"(],"stop":"end_turn"}]})");
  start("grok");
  prompt("name this");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", 0)) << client_->describe(session_);
  // A second turn while the first title thread still looks starts no other.
  const std::size_t second = client_->events(session_).size();
  prompt("again");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", second)) << client_->describe(session_);
  // Leaves the title empty for a while after both turns are over, so it has to be found by a later
  // look and not by one at the end of a turn.
  std::this_thread::sleep_for(1s);
  write_text(summary, R"({"generated_title":"  Grok named it "})");
  ASSERT_TRUE(client_->wait_kind(session_, "autoTitleUpdated", 0, 30s)) << client_->describe(session_);
  // Both turns completed a prompt, but the title may be reported once, and without its outer
  // spaces.
  std::size_t titles = 0;
  for (const auto& event : client_->events(session_)) {
    if (event.kind != "autoTitleUpdated") continue;
    ++titles;
    EXPECT_EQ(json::to_string(event.payload), R"("Grok named it")");
  }
  EXPECT_EQ(titles, 1u);
}

// The agent itself ends the turn normally with "end_turn" and sends no text. Just the log tells of
// the failure, so the error and the unsuccessful finish have to come from there.
TEST_F(AcpSessionFilesOverWebSocket, ASilentKimiTurnReportsTheFailureInItsWireLog) {
  // The delay holds the turn open long enough for the test to write the log during it.
  launch(R"({"new":{"sessionId":"kimi-s1"},"prompts":[{"delay":2,"stop":"end_turn"}]})");
  start("kimi");
  // No log yet as the prompt starts: the whole log written during the turn
  // counts. The driver looks for it before it sends the prompt.
  prompt("anything");
  // Once the agent has read the prompt, the driver's look for an earlier log is over, so what is
  // written next belongs to this turn.
  ASSERT_TRUE(agent_read("session/prompt")) << client_->describe(session_);
  write_text(kimi_home() / "sessions" / "g" / "kimi-s1" / "agents" / "main" / "wire.jsonl",
             R"({"type":"turn.started"})" "\n"
             R"({"type":"turn.ended","reason":"failed","error":{"message":"quota exceeded"}})" "\n");
  ASSERT_TRUE(client_->wait_kind(session_, "turnFinished", 0)) << client_->describe(session_);
  const auto& events = client_->events(session_);
  // Guards the index of the last event but one; the error has to come right before turnFinished.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].kind, "error") << client_->describe(session_);
  EXPECT_NE(json::to_string(events[events.size() - 2].payload).find("quota exceeded"), std::string::npos)
      << client_->describe(session_);
  EXPECT_EQ(json::to_string(events.back().payload), R"({"success":false,"summary":null})");
}

// An agent that never answers "initialize", and ignores the end of its
// input: the close still ends it, with the child in its group, within the
// drivers' bounded stop.
TEST_F(AcpSessionFilesOverWebSocket, ACloseDuringANeverAnsweredInitializeLeavesNoProcess) {
  launch(R"({"silent":["initialize"],"ignore_eof":true,"start":[{"group_child":true}]})");
  // start() cannot be used here: it waits for "connected", which does not come while "initialize"
  // is unanswered.
  ASSERT_EQ(client_->request(session_, runtime_,
                             R"({"type":"start","options":{"provider":"cursor","binary":")" ORVO_FAKES_DIR
                             R"(/fake_acp_agent","cwd":"/tmp","mode":"fullAccess","interactionMode":"build",)"
                             R"("computerUseEnabled":false,"providerCursor":null}})"),
            "");
  // Both waits are needed before the close: the request has to be pending and the child has to
  // have been started.
  ASSERT_TRUE(agent_read("initialize"));
  ASSERT_TRUE(agent_read("group_child"));
  const std::string mark = "FAKE_ACP_LOG=" + agent_log().string();
  auto agents = [&] {
    auto found = processes_with_env(mark);
    // The daemon carries the same variable and is not one of the agents.
    std::erase(found, daemon_->pid());
    return found;
  };
  // The agent and its child. Without this check, an empty list later would prove nothing.
  ASSERT_EQ(agents().size(), 2u);
  ASSERT_EQ(client_->request(session_, runtime_, R"({"type":"closeSession"})"), "");
  // The time runs from the answer to the close. The loop waits up to 30 s, well past the 5 s
  // allowed, so a slow stop is measured and printed.
  const auto closed = e2e::Clock::now();
  while (!agents().empty() && e2e::Clock::now() - closed < 30s) std::this_thread::sleep_for(20ms);
  const auto took = e2e::Clock::now() - closed;
  EXPECT_TRUE(agents().empty());
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace orvo::acceptance
