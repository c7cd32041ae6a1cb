#include "base/thread.hpp"

#include <stdexcept>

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

}  // namespace
}  // namespace orvo
