#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orvo {
namespace {

using namespace std::chrono;

TEST(Clock, CountsWholeUnitsSince1970AndZeroBefore) {
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    std::uint64_t millis, seconds;
  } cases[] = {
      {epoch, 0, 0},
      {epoch + microseconds(1999), 1, 0},                  // the sub-unit rest is dropped
      {epoch + milliseconds(1'700'000'000'123), 1'700'000'000'123, 1'700'000'000},
      {epoch - microseconds(1), 0, 0},                     // just before 1970
      {epoch - milliseconds(1), 0, 0},
      {epoch - hours(24 * 365 * 30), 0, 0},                // 1940
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(duration_cast<microseconds>(c.at.time_since_epoch()).count());
    EXPECT_EQ(unix_millis(c.at), c.millis);
    EXPECT_EQ(unix_seconds(c.at), c.seconds);
  }
}

}  // namespace
}  // namespace orvo
