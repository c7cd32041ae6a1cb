#pragma once

#include <atomic>
#include <memory>

namespace orvo::daemon {

// The daemon-wide stop signal, shared by the accept loop, the parent watcher
// and every connection. Once set it stays set.
class ShutdownFlag {
 public:
  ShutdownFlag() : state_(std::make_shared<std::atomic<bool>>(false)) {}

  void set() const { state_->store(true); }
  bool is_set() const { return state_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

}  // namespace orvo::daemon
