/*
 * Checks how the end of a process is noticed by pid alone, and how a wait is called off through
 * its callback. The children are forked here and reaped last, so their pids cannot be reused
 * during a check.
 */
#include "platform/process_watch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;

pid_t start_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  return pid;
}

TEST(ProcessWatch, PidZeroAndOutOfRangePidsCountAsEnded) {
  EXPECT_TRUE(process_has_ended(0));
  // As a signed pid this is -1, which kill takes to mean every process it may signal, so it must
  // not be used as a pid.
  EXPECT_TRUE(process_has_ended(4294967295u));
  EXPECT_TRUE(wait_for_process_end(0, 500ms, [] { return true; }));
}

TEST(ProcessWatch, SeesAnUnreapedChildEndWithoutItsNumberBeingReused) {
  pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_FALSE(process_has_ended(static_cast<std::uint32_t>(child)));
  auto watch = std::async(std::launch::async, [child] {
    return wait_for_process_end(static_cast<std::uint32_t>(child), 20ms, [] { return true; });
  });
  ::kill(child, SIGKILL);
  // Still a zombie here: the pid exists but the process has ended.
  EXPECT_TRUE(watch.get());
  EXPECT_TRUE(process_has_ended(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessWatch, StopsWhenToldAndNeverStartsWhenAlreadyTold) {
  pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_FALSE(wait_for_process_end(static_cast<std::uint32_t>(child), 20ms, [] { return false; }));
  std::atomic<int> asked = 0;
  // The callback answers true, true, false: the third answer ends the wait, and it is not asked
  // again.
  EXPECT_FALSE(wait_for_process_end(static_cast<std::uint32_t>(child), 5ms, [&] { return ++asked < 3; }));
  EXPECT_EQ(asked.load(), 3);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvo::platform
