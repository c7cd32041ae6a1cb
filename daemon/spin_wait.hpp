#pragma once

#include <chrono>
#include <cstdint>

namespace orvo::daemon {

// Waits up to `limit` for `ready()` without sleeping, for a hand-over
// between threads that is expected within microseconds: a sleep and its
// wake-up would cost more than the wait. Never yields the processor (a
// yield on a busy machine can lose it for a whole time slice); the pause
// hint leaves the core's other hardware thread its share. True when
// `ready()` held.
template <class Ready>
bool spin_wait(Ready ready, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::uint32_t i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    // The clock is read now and then only: the check above is the cheap part.
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace orvo::daemon
