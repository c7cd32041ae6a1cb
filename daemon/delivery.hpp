#pragma once

#include <cstddef>
#include <vector>

#include "base/channel.hpp"

namespace orvo::daemon {

// Runs the wake-ups that publishing collected, one per connection whose
// queue became non-empty. For a few connections the publishing thread
// writes each queue to its socket itself (a wake-up run inside a delivery
// does that): a connection thread's wake-up would cost about as much as
// the write. For many, each connection thread is woken and writes its own:
// every loopback write also wakes its client, and one thread writing to
// all of them would make the last client wait for all the others.
class Delivery {
 public:
  // The most connections the publishing thread writes to itself.
  static constexpr std::size_t kDirectAtMost = 8;

  static void run(std::vector<Wakeup> wakes);

  // Whether the calling thread is running a delivery's wake-ups now, and
  // should write rather than wake.
  static bool in_progress();
  // Whether it runs the wake-ups of a delivery to more connections than
  // that, whose threads write their own.
  static bool waking();
};

}  // namespace orvo::daemon
