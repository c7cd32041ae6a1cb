#pragma once

// Checks on a child's process state that do not reap it.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/process_watch.hpp"

namespace orvo::test_support {

// Whether `pid` has ended but is not reaped yet, read from /proc so that
// the test itself does not reap it.
inline bool is_zombie(pid_t pid) {
  return ::kill(pid, 0) == 0 && platform::process_has_ended(static_cast<std::uint32_t>(pid));
}

inline bool is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls `condition` for a limit a busy machine meets.
template <class F>
bool eventually(F&& condition) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

}  // namespace orvo::test_support
