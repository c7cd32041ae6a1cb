#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace orvo {

// Waits up to `limit` for `ready()` without sleeping, for a hand-over
// between threads that is expected within microseconds: a sleep and its
// wake-up would cost more than the wait. The pause hint leaves the core's
// other hardware thread its share, and a yield now and then leaves the
// processor to a thread that waits for it: a thread woken by this one (a
// client reading our answer, say) is often put on this processor, and
// would otherwise wait there until the spin ends, and then be late with
// what this thread waits for. With nobody else to run, a yield returns at
// once. True when `ready()` held.
template <class Ready>
bool spin_wait(Ready ready, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::uint32_t i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    // The clock is read now and then only: the check above is the cheap part.
    if (i % 32 == 0) {
      if (std::chrono::steady_clock::now() >= until) return ready();
      ::sched_yield();
    }
  }
}

// How many threads of the process may spin at once in
// spin_wait_if_spare. A spin pays only while a core is spare: in a burst,
// hundreds of threads looking for their next job at once would take the
// cores that the jobs themselves need, and the burst would grow. The
// cores counted are those the process may run on, not those the machine
// has: on two allowed cores, two spinners leave none to the thread they
// wait for.
inline unsigned spin_slots() {
  static const unsigned slots = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                              ? static_cast<unsigned>(CPU_COUNT(&allowed))
                              : std::thread::hardware_concurrency();
    return std::max(1U, cpus / 4);
  }();
  return slots;
}

// The threads in spin_wait_if_spare now, whichever waits they are in.
inline constinit std::atomic<unsigned> spinning_threads = 0;

// spin_wait while fewer than spin_slots() threads spin; otherwise it looks
// once, and the caller sleeps as it would after a spin that found nothing.
template <class Ready>
bool spin_wait_if_spare(Ready ready, std::chrono::steady_clock::duration limit) {
  auto& spinning = spinning_threads;
  if (spinning.fetch_add(1, std::memory_order_relaxed) >= spin_slots()) {
    spinning.fetch_sub(1, std::memory_order_relaxed);
    return ready();
  }
  const bool done = spin_wait(ready, limit);
  spinning.fetch_sub(1, std::memory_order_relaxed);
  return done;
}

}  // namespace orvo
