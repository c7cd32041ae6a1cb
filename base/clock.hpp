#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvo {

// Milliseconds since the Unix epoch, the unit the drivers stamp. A clock set
// before 1970 gives 0 rather than a wrapped-around huge value.
std::uint64_t unix_millis();
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// Whole seconds since the Unix epoch, the unit of a task's and a
// checkpoint's times; 0 before 1970 too.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// An instant as RFC 3339 text in UTC with milliseconds,
// "2026-03-10T12:00:04.123Z"; an instant before 1970 keeps its
// non-negative fraction (the second is rounded down).
std::string utc_timestamp_millis(std::int64_t millis_since_epoch);

}  // namespace orvo
