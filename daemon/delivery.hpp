#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.hpp"

namespace orvo::daemon {

// Runs the wake-ups that publishing collected (one per connection whose
// queue became non-empty) on the publishing thread and a few helper
// threads at once. On these threads a wake-up writes the queue to its
// socket directly; a write costs the writer its client's wake-up, so one
// thread delivering an event to many clients would take as long as all of
// them together. The helpers start when first needed and sleep while
// there is nothing to deliver.
class Delivery {
 public:
  // At most `helpers` helper threads; none runs everything on the caller.
  explicit Delivery(unsigned helpers);
  // With a number of helpers that fits the cores the process may use.
  Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  // Lets the helpers finish what they hold, then joins them.
  ~Delivery();

  // Runs every wake-up: the caller's share before it returns, the
  // helpers' share soon after.
  void run(std::vector<Wakeup> wakes);

  // Whether the calling thread is running a delivery's wake-up now.
  static bool in_progress();

  // The wake-ups that go to one thread at least: fewer are not worth a
  // helper's wake-up.
  static constexpr std::size_t kPerThread = 4;

 private:
  struct Share {
    std::shared_ptr<const std::vector<Wakeup>> wakes;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  static void run_share(const Share& share);
  void help();

  const unsigned max_helpers_;
  std::mutex mutex_;  // guards everything below; nothing is called under it
  std::condition_variable ready_;
  std::deque<Share> shares_;
  std::vector<std::thread> helpers_;
  bool stopping_ = false;
};

}  // namespace orvo::daemon
