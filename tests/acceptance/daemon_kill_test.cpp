// A daemon that is SIGKILLed leaves nothing of its agents behind: the real
// OpenCode's `opencode serve`, the fake DeepSeek Harness's `dsh web` (two
// servers that read nothing from the daemon) and the scripted ACP agent
// with a child in its group all end with it.

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/proc_table.hpp"

namespace orvo::acceptance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process groups of every descendant of `root`.
std::set<pid_t> groups_below(pid_t root) {
  // A single snapshot serves both loops, so every pid added from it can be looked up again with
  // `at`.
  const auto processes = test_support::process_table();
  std::set<pid_t> below{root};
  // Repeats until a full pass adds nothing, because a child may be listed before its parent. With
  // root 10, 40 under 10 and 30 under 40, visiting 30 first misses it, and the next pass adds it.
  // `insert` reports only new pids, so the loop ends.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : processes)
      if (below.contains(stat.parent) && below.insert(pid).second) grew = true;
  }
  std::set<pid_t> groups;
  // The root's own pid is skipped, yet its group still appears if a descendant shares it.
  for (pid_t pid : below)
    if (pid != root) groups.insert(processes.at(pid).group);
  return groups;
}

// The living members of `groups` (zombies have ended).
std::vector<pid_t> living_in(const std::set<pid_t>& groups) {
  // The process table is read anew on each call, so repeated calls show processes disappearing.
  std::vector<pid_t> living;
  for (const auto& [pid, entry] : test_support::process_table())
    if (groups.contains(entry.group) && !test_support::has_ended(entry)) living.push_back(pid);
  return living;
}

// Starts three agents under one daemon, records the process groups below it, kills the daemon with
// SIGKILL and polls until those groups have no living member. SIGKILL cannot be caught, so the
// daemon gets no chance to clean up by itself.
TEST(KilledDaemon, LeavesNoProcessOfItsChildrensGroups) {
  const auto opencode = find_peer({.name = "OpenCode 1.19.5",
                                   .override_variable = "ORVO_OPENCODE_BINARY",
                                   .folder = "opencode-1.19.5",
                                   .command = "opencode",
                                   .version_line = "1.19.5",
                                   .version_env = {}});
  if (!opencode.unavailable.empty()) GTEST_SKIP() << opencode.unavailable;
  e2e::TempHome home;
  // Comes before the daemon because its port is written into the OpenCode configuration passed in
  // the daemon's environment.
  FakeModelServer model(home.root() / "model-requests.jsonl");
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  test_support::write_text(home.root() / "acp.json", R"({"start":[{"group_child":true}]})");
  e2e::DaemonProcess daemon(
      home,
      e2e::DaemonOptions{.env = {
                             "XDG_CACHE_HOME=" + (home.root() / "cache").string(),
                             "XDG_STATE_HOME=" + (home.root() / "state").string(),
                             "OPENCODE_DISABLE_AUTOUPDATE=1",
                             "OPENCODE_DISABLE_MODELS_FETCH=1",
                             "OPENCODE_DISABLE_LSP_DOWNLOAD=1",
                             R"(OPENCODE_CONFIG_CONTENT={"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","options":{"baseURL":"http://127.0.0.1:)" +
                                 std::to_string(model.port()) + R"(/v1","apiKey":"x"},"models":{"m":{}}}},"model":"fake/m"})",
                             "FAKE_DSH_LOG=" + (home.root() / "dsh.log").string(),
                             "FAKE_ACP_SCRIPT=" + (home.root() / "acp.json").string(),
                             "FAKE_ACP_LOG=" + (home.root() / "acp.log").string(),
                         }});
  auto ready = daemon.wait_ready();
  ASSERT_TRUE(ready) << daemon.err().text();
  DaemonClient client(*ready);

  const std::pair<std::string, std::string> tasks[] = {
      {"openCode", opencode.binary.string()},
      {"deepSeek", std::string(ORVO_FAKES_DIR) + "/fake_dsh"},
      {"cursor", std::string(ORVO_FAKES_DIR) + "/fake_acp_agent"},
  };
  // Each agent gets its own session and must report `connected` before the next one starts. The
  // sessions are not closed, so all three are meant to be running when the kill comes.
  for (const auto& [provider, binary] : tasks) {
    SCOPED_TRACE(provider);
    const std::string session = e2e::new_uuid();
    ASSERT_EQ(client.request(session, e2e::new_uuid(),
                             R"({"type":"start","options":{"provider":")" + provider + R"(","binary":")" + binary +
                                 R"(","cwd":")" + work.string() +
                                 R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false,)"
                                 R"("providerCursor":null}})"),
              "");
    ASSERT_TRUE(client.wait_kind(session, "connected", 0, 120s)) << client.describe(session);
  }
  // The ACP agent's child has started in its group.
  for (auto deadline = e2e::Clock::now() + 60s; e2e::Clock::now() < deadline;) {
    // The agent's log is the signal here, since `connected` alone does not show that the extra
    // child has started.
    if (test_support::read_text(home.root() / "acp.log").find("group_child") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }

  // Taken before the kill, because orphans get a new parent and could no longer be traced from the
  // daemon's pid. Their group ids survive that change, which is why groups are remembered and not
  // parents.
  const auto groups = groups_below(daemon.pid());
  // The three agents' groups and the guardian's.
  ASSERT_GE(groups.size(), 4u);
  // Without a living member beforehand, the empty result after the kill would prove nothing.
  ASSERT_FALSE(living_in(groups).empty());

  ::kill(daemon.pid(), SIGKILL);
  // The two-second limit counts from here, so the time spent waiting for the daemon's exit is part
  // of it.
  const auto killed = e2e::Clock::now();
  ASSERT_TRUE(daemon.wait_exit());
  // Checked once before any sleep, so agents that are already gone cost no polling delay.
  std::vector<pid_t> left = living_in(groups);
  while (!left.empty() && e2e::Clock::now() - killed < 2s) {
    std::this_thread::sleep_for(10ms);
    left = living_in(groups);
  }
  // Measured after the last poll, so it can exceed the true end by roughly one 10 ms sleep plus
  // the time of a table read.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - killed);
  // An expectation and not an assertion, so a failure still reaches the recorded time and the
  // killing of leftovers below.
  EXPECT_TRUE(left.empty()) << left.size() << " processes left " << took.count() << " ms after the kill";
  RecordProperty("milliseconds_until_none_left", static_cast<int>(took.count()));
  // Whatever a failure left is not left to the next test.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace orvo::acceptance
