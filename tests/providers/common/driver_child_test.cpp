#include "providers/common/driver_child.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "providers/common/driver_teardown.hpp"
#include "tests/providers/common/child_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;
using test_support::is_gone;
using test_support::is_zombie;

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

platform::ProcessCommand fake_agent(const std::string& script) {
  platform::ProcessCommand command("/bin/sh");
  command.args = {"-c", script};
  return command;
}

// What the driver's bounded stop saw: whether the child ended within its
// patience, once its input was closed, before any signal.
struct StopLog {
  int calls = 0;
  bool ended_before_signal = false;
};

DriverChildStop bounded_stop(StopLog& log, std::chrono::milliseconds patience) {
  return [&log, patience](platform::Process& child) {
    ++log.calls;
    auto ended = child.wait_for(patience);
    log.ended_before_signal = ended && *ended;
    if (!log.ended_before_signal) (void)child.kill_group();
  };
}

// Every fake agent writes the number of a child it keeps in its group, then
// behaves as the case says.
struct AbandonCase {
  const char* name;
  const char* behaviour;
  std::chrono::milliseconds patience;
  bool ends_by_itself;
};

TEST(DriverChildAbandon, ALaunchThatFailsAfterTheStartLeavesNoChildBehind) {
  const AbandonCase cases[] = {
      // Its input must be closed before the stop begins, though the launch
      // still held every pipe when it failed.
      {"ends when its input closes", "cat >/dev/null; kill $!", 60s, true},
      {"ignores its input", "exec sleep 600", 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wait_for_driver_children(0ms));
    StopLog log;
    pid_t leader = 0;
    pid_t kept = 0;
    {
      auto launched = start_driver_child(fake_agent(std::string("sleep 600 & echo $!; ") + c.behaviour),
                                         "failed to start the fake", "Fake", bounded_stop(log, c.patience));
      ASSERT_TRUE(launched) << launched.error().diagnostic();
      leader = launched->process->pid();
      kept = std::stoi(read_line(launched->output.get()));
      EXPECT_FALSE(wait_for_driver_children(0ms));
      // The launch fails here: the child is dropped unreleased.
    }
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.ended_before_signal, c.ends_by_itself);
    EXPECT_TRUE(is_gone(leader)) << "the leader is reaped";
    EXPECT_TRUE(eventually([&] { return is_gone(kept) || is_zombie(kept); }));
    EXPECT_TRUE(wait_for_driver_children(0ms));
  }
}

TEST(DriverChildAbandon, AReleasedChildIsLeftToItsNewOwner) {
  StopLog log;
  std::shared_ptr<platform::Process> child;
  platform::UniqueFd input;
  {
    auto launched = start_driver_child(fake_agent("exec cat >/dev/null"), "failed to start the fake", "Fake",
                                       bounded_stop(log, 100ms));
    ASSERT_TRUE(launched) << launched.error().diagnostic();
    child = launched->process;
    input = std::move(launched->input);
    launched->abandon.release();
  }
  EXPECT_EQ(log.calls, 0);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  EXPECT_FALSE(wait_for_driver_children(0ms));

  // The owner's own stop.
  input.reset();
  EXPECT_TRUE(child->wait().value().success());
  note_driver_child_ended();
  EXPECT_TRUE(wait_for_driver_children(0ms));
}

TEST(DriverChildAbandon, AFailedStartCountsNothingAndStopsNothing) {
  test_support::TempDir home;
  StopLog log;
  auto launched = start_driver_child(platform::ProcessCommand(home.path() / "no-such-agent"),
                                     "failed to start `fake` in streaming mode", "Fake", bounded_stop(log, 100ms));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "failed to start `fake` in streaming mode");
  EXPECT_EQ(launched.error().os_code(), ENOENT);
  EXPECT_EQ(log.calls, 0);
  EXPECT_TRUE(wait_for_driver_children(0ms));
}

}  // namespace
}  // namespace orvo::providers
