// Computer Use end to end: the real daemon over WebSocket, with a fake
// application layout whose helper is the fake helper, and a Pi task started
// with Computer Use against the fake Pi, and a Grok Build one against the
// scripted ACP agent.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using acceptance::DaemonClient;
using acceptance::member_at;
using computer_use::test_app::FakeApp;
using computer_use::test_app::names_in;

// Checks Computer Use from the client's side: commands go in over the daemon's socket, and the
// results are read from responses, events, the fakes' logs and the disk. A test calls start first,
// since that creates both the daemon and the client that outcome and the direct client_ calls rely
// on. Commands share one session id, while the runtime id tells tasks apart. The two task tests
// follow a folder under the runtime folder from its creation at task start to its removal after
// closeSession.
class ComputerUseEndToEnd : public ::testing::Test {
 protected:
  // The environment is fixed when the process is launched, so a test has to gather all its
  // variables before this call. Waiting for the ready line comes before the client because the
  // client connects with what that line reports.
  void start(std::vector<std::string> env) {
    daemon_ = std::make_unique<DaemonProcess>(home_, DaemonOptions{.env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<DaemonClient>(*ready);
  }
  // The response's outcome as compact JSON.
  std::string outcome(std::string_view command, const std::string& runtime = new_uuid()) {
    auto response = client_->respond(session_, runtime, command);
    if (!response) return "(no response)";
    const auto* found = member_at(*response, {"outcome"});
    return found ? json::to_string(*found) : "(no outcome)";
  }
  std::vector<std::string> app_env() const {
    return {"ORVO_APP_EXECUTABLE=" + app_.executable.string(), "XDG_RUNTIME_DIR=" + app_.runtime_dir.string()};
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and only then
  // the folders the daemon was using.
  TempHome home_;
  FakeApp app_;
  std::string session_ = new_uuid();
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
};

TEST_F(ComputerUseEndToEnd, WithoutAnApplicationTheHelperIsMissing) {
  // With no variables passed, ORVO_APP_EXECUTABLE is not set by the test, so the daemon is not
  // pointed at the fake layout.
  start({});
  EXPECT_EQ(outcome(R"({"type":"probeComputerPermissions","prompt":false})"),
            R"({"status":"error","error":{"message":"Computer Use helper is missing from this Orvo build"}})");
}

TEST_F(ComputerUseEndToEnd, TheProbeRunsTheInstalledHelper) {
  start(app_env());
  const std::string granted =
      R"({"status":"ok","payload":{"type":"computerPermissions","permissions":{"screenRecording":true,"accessibility":false}}})";
  EXPECT_EQ(outcome(R"({"type":"probeComputerPermissions","prompt":false})"), granted);
  EXPECT_EQ(outcome(R"({"type":"probeComputerPermissions","prompt":true})"), granted);
  EXPECT_TRUE(fs::exists(home_.config() / "Tindlewharf" / "Computer Use" / "orvo-app Computer Use.app" / "Contents" /
                         "MacOS" / "orvo-app Computer Use"));
  // The whole list is compared, so this also proves that two probes cause exactly two helper runs.
  // prompt false becomes status and prompt true becomes request-permissions. It has to stand
  // before the third probe below, which would be a further run.
  EXPECT_EQ(app_.runs(), (std::vector<std::string>{
                             R"({"args": ["status"], "stdin": "{\"operation\":\"status\"}"})",
                             R"({"args": ["request-permissions"], "stdin": "{\"operation\":\"requestPermissions\"}"})",
                         }));

  // The helper's answer is JSON inside a JSON string, hence the doubled escaping. Its success
  // false must turn into an error outcome carrying the helper's own text.
  app_.answer(R"({"stdout":"{\"success\":false,\"error\":\"Accessibility was refused\"}"})");
  EXPECT_EQ(outcome(R"({"type":"probeComputerPermissions","prompt":true})"),
            R"({"status":"error","error":{"message":"Accessibility was refused"}})");
}

TEST_F(ComputerUseEndToEnd, APiTaskWithComputerUseForwardsPreviewsAndCleansUp) {
  const fs::path log = app_.temp / "pi.log";
  auto env = app_env();
  env.push_back("FAKE_PI_LOG=" + log.string());
  start(env);
  const std::string runtime = new_uuid();
  // The paths are spliced into the JSON without escaping, so they must contain no quotes or
  // backslashes.
  auto response = client_->respond(
      session_, runtime,
      R"({"type":"start","options":{"provider":"pi","binary":")" + (fs::path(ORVO_FAKES_DIR) / "fake_pi").string() +
          R"(","cwd":")" + app_.temp.string() +
          R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":true,"providerCursor":null}})");
  ASSERT_TRUE(response);
  // A refused start is a response too, so having one is not enough: the outcome must also have no
  // error member.
  ASSERT_EQ(member_at(*response, {"outcome", "error"}), nullptr) << json::to_string(*response);

  // One process folder, private, under the runtime folder.
  const fs::path parent = app_.runtime_dir / "orvo-computer-use";
  const auto dirs = names_in(parent);
  // The folder's name is read from disk, not predicted. The check must be fatal, because front()
  // on an empty list is undefined.
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = parent / dirs.front();
  // The agent is told the folder (its log is written as it starts).
  auto told = [&] { return test_support::read_text(log).find(dir.string()) != std::string::npos; };
  // The loop ends on success or at the deadline without saying which, so the expectation after it
  // decides.
  for (auto deadline = Clock::now() + kWait; !told() && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(told()) << test_support::read_text(log);
  EXPECT_NE(test_support::read_text(log).find((app_.resources / "computer-use" / "pi-extension.ts").string()),
            std::string::npos);

  test_support::write_text(app_.temp / "preview.json",
                           R"({"target":{"windowId":3,"bundleId":"org.example","appName":"Example","windowTitle":"Main",)"
                           R"("width":800,"height":600},"imageUrl":"data:image/png;base64,iVBORw0K"})");
  // The preview is written elsewhere and moved in, so the daemon cannot pick up a half-written
  // file under its final name. A rename works only within one file system and throws otherwise.
  fs::rename(app_.temp / "preview.json", dir / "preview-1.json");
  ASSERT_TRUE(client_->wait_event(session_, 0, [](const acceptance::Event& e) { return e.kind == "computerUseUpdated"; }))
      << client_->describe(session_);
  for (const auto& e : client_->events(session_)) {
    if (e.kind != "computerUseUpdated") continue;
    // The target and image pass through unchanged, while phase and visible are not in the preview
    // file and are added on the way. The wait above guarantees that the loop sees at least one
    // such event.
    EXPECT_EQ(json::to_string(e.payload),
              R"({"target":{"windowId":3,"bundleId":"org.example","appName":"Example",)"
              R"("windowTitle":"Main","width":800,"height":600},"phase":"running","visible":true,)"
              R"("imageUrl":"data:image/png;base64,iVBORw0K"})");
  }

  EXPECT_EQ(outcome(R"({"type":"closeSession"})", runtime), R"({"status":"ok","payload":{"type":"ack"}})");
  // Releasing the session releases its runtime, and the folder goes with it.
  for (auto deadline = Clock::now() + kWait; fs::exists(dir) && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ComputerUseEndToEnd, AGrokTaskWithComputerUseRunsInAnIsolatedHomeAndReadsItsTitleThere) {
  const fs::path user_home = app_.temp / "grok";
  const fs::path log = app_.temp / "agent.log";
  test_support::write_text(user_home / "config.toml", "model = \"grok-4\"\n");
  // The id is chosen here because it must agree in three places: the script's reply to a new
  // session, its completion message, and the folder that holds summary.json.
  const std::string grok_session = new_uuid();
  const std::string complete = R"({"jsonrpc":"2.0","method":"_x.ai/session/prompt_complete","params":{"sessionId":")" +
                               grok_session + R"(","promptId":"$PROMPT_ID"}})";
  test_support::write_text(app_.temp / "script.json", R"({"new":{"sessionId":")" + grok_session +
                                                          R"("},"prompts":[{"send":[)" + complete +
                                                          R"(],"stop":"end_turn"}]})");
  auto env = app_env();
  // This is the user's own home. The agent must be started with a different GROK_HOME, which the
  // log check below proves.
  env.push_back("GROK_HOME=" + user_home.string());
  env.push_back("FAKE_ACP_LOG=" + log.string());
  env.push_back("FAKE_ACP_SCRIPT=" + (app_.temp / "script.json").string());
  start(env);
  const std::string runtime = new_uuid();
  ASSERT_EQ(client_->request(session_, runtime,
                             R"({"type":"start","options":{"provider":"grok","binary":")" +
                                 (fs::path(ORVO_FAKES_DIR) / "fake_acp_agent").string() + R"(","cwd":")" +
                                 app_.temp.string() +
                                 R"(","mode":"fullAccess","interactionMode":"build","computerUseEnabled":true,)"
                                 R"("providerCursor":null}})"),
            "");
  ASSERT_TRUE(client_->wait_kind(session_, "connected", 0)) << client_->describe(session_);

  const fs::path parent = app_.runtime_dir / "orvo-computer-use";
  const auto dirs = names_in(parent);
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path home = parent / dirs.front() / "grok-home";
  auto start_line = [&] {
    const std::string text = test_support::read_text(log);
    return text.substr(0, text.find('\n'));
  };
  for (auto deadline = Clock::now() + kWait; start_line().empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto started = json::parse(start_line());
  ASSERT_TRUE(started) << start_line();
  // The rules travel as one argument, line break included. In this raw string \n is the JSON
  // escape, not a real newline.
  EXPECT_EQ(json::to_string(*member_at(*started, {"argv"})), R"(["agent","stdio","--rules=# Computer Use\n"])");
  // Passing the path through json::Value gives it the same escaping as the logged value.
  EXPECT_EQ(json::to_string(*member_at(*started, {"env", "GROK_HOME"})), json::to_string(json::Value(home.string())));

  // Grok keeps its sessions in the home it was given; the user's has none.
  test_support::write_text(home / "sessions" / "2026-12" / grok_session / "summary.json",
                           R"({"generated_title":"Made in isolation"})");
  // The summary is already on disk when the turn runs, so a title lookup that follows can find it.
  ASSERT_EQ(client_->request(session_, runtime, R"({"type":"prompt","prompt":"go"})"), "");
  ASSERT_TRUE(client_->wait_kind(session_, "autoTitleUpdated", 0, std::chrono::seconds(30)))
      << client_->describe(session_);
  for (const auto& e : client_->events(session_)) {
    if (e.kind == "autoTitleUpdated") {
      EXPECT_EQ(json::to_string(e.payload), R"("Made in isolation")");
    }
  }

  EXPECT_EQ(outcome(R"({"type":"closeSession"})", runtime), R"({"status":"ok","payload":{"type":"ack"}})");
  for (auto deadline = Clock::now() + kWait; fs::exists(parent / dirs.front()) && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(parent / dirs.front()));
  // Together these show that the task left the user's home alone: same configuration text, and no
  // sessions folder created beside it.
  EXPECT_EQ(test_support::read_text(user_home / "config.toml"), "model = \"grok-4\"\n");
  EXPECT_FALSE(fs::exists(user_home / "sessions"));
}

}  // namespace
}  // namespace orvo::e2e
