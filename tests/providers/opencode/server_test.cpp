/*
 * Drives start_opencode_server without the pool, against the fake whose behaviour a test can set
 * by script. The tests then read the fake's log for its pid, port, password and the requests it
 * saw, and so judge the child process from outside. They cover starts that fail, a port taken
 * meanwhile, the wait for a healthy answer, the credentials and the stop. A script has to be in
 * place before the start, and where cases share a home the log is removed first.
 */
#include "providers/opencode/server.hpp"

#include <signal.h>

#include <set>

#include "providers/common/local_http.hpp"
#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;

class OpenCodeServerStart : public OpenCodeFixture {};

TEST_F(OpenCodeServerStart, FailuresGiveTheirTextAndLeaveNoProcess) {
  // The limit of a case that ends by itself only has to outlast a loaded
  // machine; a case that times out waits for its whole limit, which must
  // still give the fake time to start and log.
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
    std::chrono::milliseconds startup_limit;
  };
  // The first case ends with its process, well before the limit. The second listens and answers
  // but is never healthy, and the third waits for a gate that does not open, so both run into
  // their 10 s.
  const std::vector<Case> cases = {
      {"exits at once", R"({"exit_code": 2})", "OpenCode session server exited during startup (exit code: 2)", 60s},
      {"never healthy", R"({"routes": {"GET /global/health": [{"status": 200, "body": {"healthy": false}}]}})",
       "timed out starting the OpenCode session server", 10s},
      {"never listens", R"({"gate_file": "/nonexistent-orvo-gate"})", "timed out starting the OpenCode session server",
       10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    script(c.script);
    auto timings = quick();
    timings.startup_limit = c.startup_limit;
    auto started = start_opencode_server(binary(), home(), {}, timings);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.expected);
    const auto starts = logged("start");
    // One logged start: neither an exit with code 2 nor a timeout is tried again, unlike the taken
    // port in the next test.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(alive(static_cast<pid_t>(starts[0].find("pid")->as_u64())));
  }
}

TEST_F(OpenCodeServerStart, APortTakenBeforeTheServerListensIsTriedAgainOnAFreshOne) {
  struct Case {
    const char* name;
    int taken;  // how many starts find their port taken
    std::string expected;  // "" when a server starts
    std::size_t starts;
  };
  // With one port taken, the second start serves. Five is more than the starts allowed, so the
  // third failure is final and its error is returned.
  const std::vector<Case> cases = {
      {"once", 1, "", 2},
      {"at every start", 5, "OpenCode session server exited during startup (exit code: 1)", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    script(R"({"take_port_starts": )" + std::to_string(c.taken) + "}");
    auto timings = quick();
    timings.startup_limit = 60s;
    auto started = start_opencode_server(binary(), home(), {}, timings);
    if (c.expected.empty()) {
      ASSERT_TRUE(started) << started.error().message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), c.expected);
    }
    const auto starts = logged("start");
    ASSERT_EQ(starts.size(), c.starts);
    std::set<std::string> ports;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const auto& argv = starts[i].find("argv")->as_array();
      ports.insert(argv.back().as_string());
      // Every start that gave up left no process, the one that serves aside.
      if (i + 1 < starts.size() || !started) {
        EXPECT_FALSE(alive(static_cast<pid_t>(starts[i].find("pid")->as_u64())));
      }
    }
    EXPECT_EQ(ports.size(), c.starts) << "each start gets a port of its own";
    // These processes are the test's to end, while the log that holds their pids still exists.
    for (const auto& holder : logged("holder")) ::kill(static_cast<pid_t>(holder.find("pid")->as_u64()), SIGKILL);
  }
}

TEST_F(OpenCodeServerStart, RetriesUntilTheHealthAnswerIsHealthy) {
  // Four answers must count as not ready: healthy false, text that is no JSON, a 503 even though
  // its body says true, and a null body. Attempts before the fake listens reach no log, so exactly
  // five requests remain.
  script(R"({"listen_after_ms": 300, "routes": {"GET /global/health": [
      {"status": 200, "body": {"healthy": false}}, {"status": 200, "raw": "not json"},
      {"status": 503, "body": {"healthy": true}}, {"status": 200, "body": null},
      {"status": 200, "body": {"healthy": true, "version": "x"}}]}})");
  auto server = start_opencode_server(binary(), home(), {}, quick());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(requests().size(), 5u);
  EXPECT_TRUE((*server)->running());
}

TEST_F(OpenCodeServerStart, StartsLockedWithAFreshPasswordThatOnlyTheRequestsCarry) {
  const auto cwd = home() / "work";
  std::filesystem::create_directories(cwd);
  ::testing::internal::CaptureStderr();
  // The caller's own OPENCODE_SERVER_PASSWORD must lose against the generated one, which the check
  // for 64 hex digits below shows.
  auto server = start_opencode_server(binary(), cwd, {{"EXTRA_ONE", "1"}, {"OPENCODE_SERVER_PASSWORD", "mine"}}, quick());
  ASSERT_TRUE(server) << server.error().message();
  auto answer = (*server)->request("GET", "/session/ses_1", nullptr, 2s);
  ASSERT_TRUE(answer) << answer.error().message();
  // Without the credentials the server refuses, and the error holds no secret.
  auto refused = send_local_http_request(
      LocalHttpRequest{.port = (*server)->port(), .method = "GET", .path = "/global/health", .time_limit = 2s});
  ASSERT_FALSE(refused);
  const pid_t pid = (*server)->pid();
  // Stops the server before the captured output is read, so that whatever it wrote up to its end
  // is included.
  server->reset();
  const auto daemon_output = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(alive(pid));

  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& start = starts[0];
  const auto& password = start.find("password")->as_string();
  EXPECT_EQ(password.size(), 64u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(start.find("user")->as_string(), "opencode");
  EXPECT_EQ(start.find("cwd")->as_string(), cwd.string());
  const auto port = json::to_string(*start.find("argv"));
  EXPECT_TRUE(port.starts_with(R"(["serve","--hostname","127.0.0.1","--port",")")) << port;

  std::vector<bool> auth;
  for (const auto& entry : logged("request")) auth.push_back(entry.find("auth")->as_bool());
  ASSERT_EQ(auth.size(), 3u);
  // In order: the health check of the start, the session request, and the bare one that was
  // refused.
  EXPECT_EQ(auth, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(refused.error().message(), "OpenCode session request failed with HTTP 401: ");
  EXPECT_EQ(refused.error().diagnostic().find(password), std::string::npos);
  EXPECT_EQ(daemon_output.find(password), std::string::npos);

  // A second start draws another password.
  auto again = start_opencode_server(binary(), cwd, {}, quick());
  ASSERT_TRUE(again);
  // The log was not cleared, so index 1 is the second start.
  EXPECT_NE(logged("start").at(1).find("password")->as_string(), password);
}

TEST_F(OpenCodeServerStart, StopKillsAServerThatIgnoresTermination) {
  script(R"({"ignore_term": true})");
  auto timings = quick();
  // The time the stop gives an ignored SIGTERM before it kills; a short value keeps the test
  // quick.
  timings.stop_grace = 300ms;
  auto server = start_opencode_server(binary(), home(), {}, timings);
  ASSERT_TRUE(server) << server.error().message();
  const pid_t pid = (*server)->pid();
  (*server)->stop_process();
  // Checked without waiting: stop_process must return only when the process is gone.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE((*server)->running());
  (*server)->stop_process();  // a second stop finds it gone
}

TEST_F(OpenCodeServerStart, AMissingProgramFailsToStart) {
  auto started = start_opencode_server(home() / "no-such-opencode", home(), {}, quick());
  ASSERT_FALSE(started);
  // The text is fixed and does not name the missing path.
  EXPECT_EQ(started.error().message(), "failed to start `opencode serve`");
}

}  // namespace
}  // namespace orvo::providers::opencode
