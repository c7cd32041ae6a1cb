#pragma once

#include <cstddef>
#include <vector>

#include "base/channel.hpp"

namespace orvo::daemon {

// Runs the wake-ups that publishing collected, one per connection whose
// queue became non-empty. A wake-up run inside a delivery writes that
// connection's queue to its socket at once: a connection thread's wake-up
// costs about as much as the write, and the write would then still follow.
// For a few connections the publishing thread writes them all. For many,
// one thread writing to all of them would make the last client wait for
// all the others, so it wakes some of the connections' threads, one per
// kConnectionsPerHelper connections after the first, and they share the
// writes with it: each takes the next connection not yet written until
// none is left. A helper that is slow to come leaves its share to the
// others.
class Delivery {
 public:
  // The most connections the publishing thread writes to alone.
  static constexpr std::size_t kDirectAtMost = 8;
  static constexpr std::size_t kConnectionsPerHelper = 4;

  static void run(std::vector<Wakeup> wakes);

  // Takes a share of the deliveries in progress; a connection thread calls
  // it when it wakes. Returns at once when there are none.
  static void help();

  // Whether the calling thread is running a delivery's writes now, and
  // should write rather than wake.
  static bool in_progress();
  // Whether it is waking the threads that help with a delivery.
  static bool waking();
};

}  // namespace orvo::daemon
