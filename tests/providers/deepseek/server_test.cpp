/*
 * Covers a server process from its command line to its end. One test feeds lines to the
 * announcement parser alone; the others run a scripted fake. A start probes the program's help,
 * launches it and waits for a line that announces a usable port, keeping other output lines to
 * explain a failure. A stop returns only once the process is gone, which is why tests look for the
 * pid straight afterwards.
 */
#include "providers/deepseek/server.hpp"

#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using namespace std::chrono_literals;

class DeepSeekServerStart : public DeepSeekFixture {
 protected:
  // Arguments of the latest start only, since the log keeps growing over the cases of a table.
  // Empty when nothing was started.
  std::vector<std::string> argv() const {
    std::vector<std::string> args;
    const auto starts = logged("start");
    if (starts.empty()) return args;
    for (const auto& a : starts.back().find("argv")->as_array()) args.push_back(a.as_string());
    return args;
  }
};

TEST(DeepSeekAnnouncement, OnlyHttpOnLoopbackWithAnExplicitPortCounts) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows = {
      {"dsh web: http://127.0.0.1:43117", 43117},
      {"dsh web: http://127.0.0.1:43117/", 43117},
      {"dsh web: http://127.0.0.1:43117/ui?x=1#y", 43117},
      {"dsh web: HTTP://127.0.0.1:0043117/", 43117},  // read as a number
      {"dsh web: HTTP://127.0.0.1:08080/", 8080},
      {"dsh web: http://user@127.0.0.1:5000/", 5000},
      {"dsh web:http://127.0.0.1:43117/", std::nullopt},
      {"dsh web: http://localhost:43117/", std::nullopt},
      {"dsh web: https://127.0.0.1:43117/", std::nullopt},
      {"dsh web: http://127.0.0.1/", std::nullopt},
      {"dsh web: http://127.0.0.1:/", std::nullopt},
      {"dsh web: http://127.0.0.1:80/", std::nullopt},
      {"dsh web: http://127.0.0.1:080/", std::nullopt},
      {"dsh web: http://127.0.0.1:65536/", std::nullopt},
      {"dsh web: http://127.0.0.2:43117/", std::nullopt},
      {"dsh web: http://[::1]:43117/", std::nullopt},
      {"dsh web: not a url", std::nullopt},
      {"dsh web: ", std::nullopt},
      {"listening on http://127.0.0.1:43117/", std::nullopt},
  };
  for (const auto& [line, port] : rows) EXPECT_EQ(read_deepseek_announcement(line), port) << line;
}

TEST_F(DeepSeekServerStart, AsksForNoOpenOnlyWhenTheHelpOffersIt) {
  const std::vector<std::string> base = {"web", "--host", "127.0.0.1", "--port", "0"};
  // A probe that answers returns at once, so its limit only has to outlast
  // a loaded machine; the hanging one's limit is what the case waits for.
  struct Case {
    std::string script;
    bool no_open;
    std::chrono::milliseconds help_limit;
  };
  const Case cases[] = {
      {"{}", true, 60s},
      {R"({"help": "Usage: dsh web --port N\n"})", false, 60s},
      {R"({"help_hang": true})", false, 2000ms},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto timings = quick();
    // Only the probe's limit is changed; the other limits stay as quick() sets them.
    timings.help_limit = c.help_limit;
    auto server = start_deepseek_server(binary(), timings);
    ASSERT_TRUE(server) << server.error().message();
    // A copy, so that the flag added for one case is not carried over into the next.
    auto want = base;
    if (c.no_open) want.push_back("--no-open");
    EXPECT_EQ(argv(), want) << c.script;
  }
  // The hanging probe was killed with its group.
  for (const auto& help : logged("help")) EXPECT_FALSE(alive(static_cast<pid_t>(help.find("pid")->as_u64())));
}

TEST_F(DeepSeekServerStart, FailuresCarryTheirStatusAndDiagnostics) {
  struct Case {
    std::string script;
    std::string error;
  };
  // An exit before the announcement is a failure even with status 0. Without output the text ends
  // after the status, with no colon. In the last case five lines are written and three are kept.
  const Case cases[] = {
      {R"({"stderr": ["bad config"], "exit_code": 2})", "DeepSeek Harness exited during startup (exit code: 2): bad config"},
      {R"({"exit_code": 0})", "DeepSeek Harness exited during startup (exit code: 0)"},
      // Blank lines left out, lines kept untrimmed, refused announcements
      // among them.
      {R"({"stdout": ["  booting ", "", "dsh web: http://localhost:1234/", "   ", "dsh web: http://127.0.0.1:80/"],
           "exit_code": 3})",
       "DeepSeek Harness exited during startup (exit code: 3):   booting \ndsh web: http://localhost:1234/\n"
       "dsh web: http://127.0.0.1:80/"},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto server = start_deepseek_server(binary(), quick());
    ASSERT_FALSE(server) << c.script;
    EXPECT_EQ(server.error().message(), c.error);
  }
}

TEST_F(DeepSeekServerStart, DiagnosticsKeepTheirOrderOfArrivalAcrossStreams) {
  // With "announce" null the fake never names a port, so the start runs into its time limit and
  // the error lists what came in. The gap of 500 ms puts the stderr line clearly ahead of the
  // stdout one; joining the streams one after the other in a fixed order of stdout first would
  // reverse them.
  script(R"({"stderr": ["first"], "stream_gap_ms": 500, "stdout": ["second"], "announce": null})");
  auto timings = quick();
  timings.startup_limit = 10s;  // time enough for the fake to write on a loaded machine
  auto server = start_deepseek_server(binary(), timings);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "timed out starting DeepSeek Harness: first\nsecond");
  // The silent server was ended by the time-out.
  for (auto pid : started_pids()) EXPECT_FALSE(alive(pid));
}

TEST_F(DeepSeekServerStart, AStopIsQuickTheSecondTime) {
  auto server = start_deepseek_server(binary(), quick());
  ASSERT_TRUE(server) << server.error().message();
  const auto pid = (*server)->pid();
  EXPECT_TRUE(alive(pid));
  stop_deepseek_server(**server);
  EXPECT_FALSE(alive(pid));
  const auto before = std::chrono::steady_clock::now();
  // Stopping a server that has already ended is allowed and must not sit through the waiting time
  // again.
  stop_deepseek_server(**server);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(DeepSeekServerStart, AStopEndsAServerThatIgnoresSigtermWithItsGroup) {
  script(R"({"ignore_term": true, "group_child": true})");
  auto server = start_deepseek_server(binary(), quick());
  ASSERT_TRUE(server) << server.error().message();
  const auto pid = (*server)->pid();
  // The start can return before the fake has logged its child, and the pid is needed before the
  // stop.
  ASSERT_TRUE(eventually([&] { return !logged("group_child").empty(); }));
  const auto child = static_cast<pid_t>(logged("group_child").front().find("pid")->as_u64());
  stop_deepseek_server(**server);
  EXPECT_FALSE(alive(pid));
  // Polled, unlike the server itself: the child is not this process's own to wait for, so its end
  // may show slightly later.
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST_F(DeepSeekServerStart, ASpawnFailureNamesTheCommand) {
  auto server = start_deepseek_server(home() / "missing-dsh", quick());
  ASSERT_FALSE(server);
  // The text gives the command in its usual form; the path that was tried, missing-dsh, does not
  // appear in it.
  EXPECT_EQ(server.error().message(), "failed to start `dsh web --host 127.0.0.1 --port 0`");
}

}  // namespace
}  // namespace orvo::providers::deepseek
