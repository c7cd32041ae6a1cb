#pragma once

#include <chrono>
#include <cstdint>

namespace orvo {

// Milliseconds since the Unix epoch, the unit the drivers stamp. A clock set
// before 1970 gives 0 rather than a wrapped-around huge value.
std::uint64_t unix_millis();
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

// Whole seconds since the Unix epoch, the unit of a task's and a
// checkpoint's times; 0 before 1970 too.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace orvo
