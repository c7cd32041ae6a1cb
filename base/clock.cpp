/*
 * Turns system-clock instants into unsigned counts since the epoch, and a signed millisecond count
 * into UTC text. The counts share one template that clamps at zero; the text path keeps negative
 * input and floors it instead.
 */
#include "base/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace orvo {

namespace {

template <class Unit>
std::uint64_t whole_units_since_epoch(std::chrono::system_clock::time_point now) {
  // duration_cast truncates toward zero, so anything under one unit before
  // 1970 also lands on 0; only a count below zero needs the clamp.
  const auto count = std::chrono::duration_cast<Unit>(now.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
  return whole_units_since_epoch<std::chrono::milliseconds>(now);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  return whole_units_since_epoch<std::chrono::seconds>(now);
}

std::string utc_timestamp_millis(std::int64_t millis_since_epoch) {
  std::int64_t seconds = millis_since_epoch / 1000;
  std::int64_t fraction = millis_since_epoch % 1000;
  // Division truncates toward zero, so -1 gives second 0 and fraction -1; borrowing a second makes
  // that -1 and 999, printed as 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  // A tm counts years from 1900 and months from 0, hence the two offsets.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

}  // namespace orvo
