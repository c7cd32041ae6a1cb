#include "base/clock.hpp"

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

}  // namespace orvo
