/*
 * Checks the conversions from a point in time to Unix milliseconds, Unix seconds and UTC text. The
 * counts are unsigned and stop at zero before 1970, while the text takes signed milliseconds and
 * goes on backwards past the epoch.
 */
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
    // Names the failing row by its distance from the epoch in microseconds.
    SCOPED_TRACE(duration_cast<microseconds>(c.at.time_since_epoch()).count());
    EXPECT_EQ(unix_millis(c.at), c.millis);
    EXPECT_EQ(unix_seconds(c.at), c.seconds);
  }
}

TEST(Clock, UtcTimestampsKeepAFractionInRangeBefore1970) {
  const struct {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'773'144'004'123, "2026-03-10T12:00:04.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
  };
  // For -1 the second rounds down, not towards zero: it is 23:59:59 of the day before, with a
  // fraction of 999 rather than -1.
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp_millis(c.millis), c.text) << c.millis;
}

}  // namespace
}  // namespace orvo
