// The daemon's group guardian seen from outside: the real daemon process
// with the scripted fake agent, its guardian stopped or killed as a
// debugger, a frozen cgroup or a user might.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/group_guardian.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/scripted_provider.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a start, a close or the shutdown may take while the guardian is
// stopped. Blocked on the guardian, they never answer at all.
constexpr auto kAnswerBound = 5s;

struct ChildProcess {
  pid_t pid = 0;
  char state = '?';
  std::string name;
};

// The processes whose parent is `parent`, zombies included.
std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> found;
  for (const auto& [pid, entry] : test_support::process_table())
    if (entry.parent == parent) found.push_back(ChildProcess{pid, entry.state, entry.name});
  return found;
}

// The daemon's guardians that have set themselves up (they take their name
// last).
std::vector<ChildProcess> guardians_of(pid_t daemon) {
  auto children = children_of(daemon);
  std::erase_if(children, [](const ChildProcess& child) { return child.name != platform::kGuardianName; });
  return children;
}

std::string start_command() {
  return R"({"type":"start","options":{"provider":"claude","binary":"/usr/bin/agent","cwd":"/w","mode":"auto",)"
         R"("interactionMode":"build","computerUseEnabled":false}})";
}

class GuardianEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON, .env = {"ORVO_SCRIPTED_AGENT_LOG=" + log().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
  }
  void TearDown() override {
    // A guardian left stopped by a failure would stay for good.
    for (pid_t pid : stopped_) {
      if (test_support::read_text("/proc/" + std::to_string(pid) + "/comm") == std::string(platform::kGuardianName) + "\n")
        ::kill(pid, SIGKILL);
    }
  }

  fs::path log() const { return home_.root() / "agent.log"; }
  std::vector<pid_t> fakes() const {
    std::vector<pid_t> pids;
    for (const auto& open : test_support::scripted_opens(log()))
      pids.push_back(static_cast<pid_t>(open.find("pid")->as_u64()));
    return pids;
  }

  // The daemon's one guardian, once it has set itself up.
  pid_t wait_guardian() const {
    for (const auto deadline = Clock::now() + kWait; Clock::now() < deadline;) {
      const auto found = guardians_of(daemon_->pid());
      if (found.size() == 1) return found[0].pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  // Stops every guardian of the daemon that runs.
  void stop_guardians() {
    for (const auto& guardian : guardians_of(daemon_->pid())) {
      if (guardian.state == 'T') continue;
      ::kill(guardian.pid, SIGSTOP);
      stopped_.insert(guardian.pid);
    }
  }

  // Sends `command` and waits at most kAnswerBound for its answer; gives
  // how long that took, or nothing (and a failure) when none came.
  std::optional<std::chrono::milliseconds> answered(Client& client, const std::string& session,
                                                    const std::string& runtime, std::string_view command) {
    const auto sent = Clock::now();
    auto reply = client.response_by(client.send(session, runtime, command), sent + kAnswerBound);
    if (!reply) {
      ADD_FAILURE() << "no answer to " << command << " within 5 s; the daemon's threads:\n" << daemon_->threads();
      return std::nullopt;
    }
    EXPECT_EQ(error(*reply), "") << reply->text;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  }

  // A sanitizer's report from the daemon (its watcher threads, its forks)
  // fails the test, though the daemon carries on.
  void expect_no_sanitizer_report() const {
    const std::string err = daemon_->err().text();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  std::set<pid_t> stopped_;
};

TEST_F(GuardianEndToEnd, AStoppedGuardianHoldsUpNoStartCloseOrShutdown) {
  Client client(ready_);
  // Sessions that stay open until the shutdown, which must close them.
  std::vector<std::pair<std::string, std::string>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.emplace_back(new_uuid(), new_uuid());
    ASSERT_TRUE(answered(client, kept.back().first, kept.back().second, start_command()));
  }
  ASSERT_NE(wait_guardian(), 0);

  // Every guardian is stopped once it is seen, the replacements too: the
  // daemon has none that reads for long.
  std::chrono::milliseconds slowest{0};
  const auto began = Clock::now();
  for (int i = 0; i < 300; ++i) {
    // A look through /proc costs more than a start under a sanitizer; a
    // new guardian reads for a few cycles at most.
    if (i % 10 == 0) stop_guardians();
    const std::string session = new_uuid(), runtime = new_uuid();
    const auto started = answered(client, session, runtime, start_command());
    ASSERT_TRUE(started) << "start " << i;
    const auto closed = answered(client, session, runtime, R"({"type":"closeSession"})");
    ASSERT_TRUE(closed) << "close " << i;
    slowest = std::max({slowest, *started, *closed});
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  RecordProperty("milliseconds_for_300_starts_and_closes", static_cast<int>(took.count()));
  RecordProperty("slowest_answer_milliseconds", static_cast<int>(slowest.count()));
  RecordProperty("guardians_stopped", static_cast<int>(stopped_.size()));
  // A full socket made the daemon replace the first guardian at least once,
  // and the stopped ones it replaced did not stay as zombies.
  EXPECT_GE(stopped_.size(), 2u);
  const pid_t current = wait_guardian();
  for (pid_t old : stopped_) {
    if (old != current) {
      EXPECT_TRUE(wait_gone(old)) << old;
    }
  }
  // The shutdown, too, faces a guardian that reads nothing.
  stop_guardians();

  const auto pids = fakes();
  ASSERT_EQ(pids.size(), 303u);
  const auto asked = Clock::now();
  ::kill(daemon_->pid(), SIGTERM);
  EXPECT_TRUE(daemon_->wait_exit(asked + kAnswerBound)) << "no exit on SIGTERM within 5 s; the daemon's threads:\n"
                                                      << daemon_->threads();
  RecordProperty("milliseconds_until_exit",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
  for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid)) << pid;
  expect_no_sanitizer_report();
}

TEST_F(GuardianEndToEnd, AKilledGuardianIsReplacedAtOnceAndHoldsEveryGroup) {
  Client client(ready_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answered(client, new_uuid(), new_uuid(), start_command()));
  const auto agents = fakes();
  ASSERT_EQ(agents.size(), 3u);
  const pid_t first = wait_guardian();
  ASSERT_NE(first, 0);

  // No start after the kill: the daemon must notice the end by itself.
  ::kill(first, SIGKILL);
  const auto killed = Clock::now();
  // Replaced once the dead one is no child of the daemon at all, not even
  // a zombie, and a new one has set itself up.
  pid_t second = 0;
  for (const auto deadline = killed + kWait; Clock::now() < deadline && second == 0;) {
    const auto children = children_of(daemon_->pid());
    const bool first_reaped = std::none_of(children.begin(), children.end(),
                                           [&](const ChildProcess& child) { return child.pid == first; });
    const auto guardians = guardians_of(daemon_->pid());
    if (first_reaped && guardians.size() == 1) second = guardians[0].pid;
    if (second == 0) std::this_thread::sleep_for(2ms);
  }
  const auto replaced = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  ASSERT_NE(second, 0) << "no new guardian, or the dead one stayed a zombie";
  EXPECT_NE(second, first);
  RecordProperty("milliseconds_until_replaced", static_cast<int>(replaced.count()));

  expect_no_sanitizer_report();

  // The new guardian holds the three agents' groups.
  ::kill(daemon_->pid(), SIGKILL);
  const auto daemon_killed = Clock::now();
  ASSERT_TRUE(daemon_->wait_exit());
  std::vector<pid_t> left = agents;
  while (!left.empty() && Clock::now() - daemon_killed < 2s) {
    std::this_thread::sleep_for(10ms);
    const auto processes = test_support::process_table();
    std::erase_if(left, [&](pid_t pid) {
      const auto found = processes.find(pid);
      return found == processes.end() || test_support::has_ended(found->second);
    });
  }
  EXPECT_TRUE(left.empty()) << left.size() << " agents outlived the daemon by 2 s";
  RecordProperty("milliseconds_until_no_agent",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - daemon_killed).count()));
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace orvo::e2e
