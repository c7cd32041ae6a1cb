#pragma once

#include <atomic>
#include <memory>

namespace orvo::daemon {

// The daemon-wide stop signal, shared by the accept loop, the parent watcher
// and every connection. Once set it stays set, and its wake-up descriptor
// stays readable, so that every waiter sleeping on it wakes.
class ShutdownFlag {
 public:
  ShutdownFlag();

  // Safe inside a signal handler.
  void set() const;
  bool is_set() const { return state_->set.load(); }
  // An eventfd that becomes readable once the flag is set; -1 when none
  // could be made (waiters then check the flag in steps).
  int wake_fd() const { return state_->fd; }

 private:
  struct State {
    std::atomic<bool> set{false};
    int fd = -1;
    State();
    ~State();
  };
  std::shared_ptr<State> state_;
};

// SIGTERM and SIGINT set `flag` (the accept loop then shuts down and the
// process exits 0) instead of ending the process at once.
void set_shutdown_on_signals(const ShutdownFlag& flag);

}  // namespace orvo::daemon
