#include "base/thread.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/channel.hpp"

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(Thread, KeepsFullNameAndSetsShortSystemName) {
  auto [tx, rx] = channel<std::pair<std::string, std::string>>();
  ASSERT_TRUE(spawn_thread("orvo-daemon-runtime-67e55044", [tx = std::move(tx)] {
    char system_name[32] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    (void)tx.send({current_thread_name(), system_name});
  }));
  auto names = rx.recv_for(10s);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, "orvo-daemon-runtime-67e55044");
  EXPECT_EQ(names->second, "orvo-daemon-run");
}

TEST(Thread, ExceptionDoesNotEscapeTheBody) {
  // An escaping exception would call std::terminate and end this binary.
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = channel<int>();
    ASSERT_TRUE(spawn_thread("orvo-test-throw", [tx = std::move(tx)] {
      auto keep = tx;  // dropped as the exception unwinds
      throw std::runtime_error("boom");
    }));
    EXPECT_EQ(rx.recv_for(10s).error(), RecvError::disconnected);
  }
}

// The calling thread's slice in nanoseconds, as the kernel reports it;
// nothing where it reports none.
std::optional<long> own_slice() {
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);) {
    if (!line.starts_with("se.slice")) continue;
    return std::stol(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

TEST(Thread, PromptWakeupsShortenOnlyTheCallersSlice) {
  std::optional<long> before, after, other;
  auto thread = spawn_joinable_thread("orvo-test-slice", [&] {
    before = own_slice();
    prefer_prompt_wakeups();
    after = own_slice();
  });
  ASSERT_TRUE(thread);
  thread->join();
  other = own_slice();
  if (!before) GTEST_SKIP() << "this kernel reports no slice";
  // Older kernels report a slice but take no custom one.
  if (after == before) GTEST_SKIP() << "this kernel keeps every slice at " << *before << " ns";
  EXPECT_EQ(after, 100'000);
  EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace orvo
