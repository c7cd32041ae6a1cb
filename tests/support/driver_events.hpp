#pragma once

// The events a driver under test sends, as clients see them.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/runtime_event.hpp"
#include "tests/support/event_text.hpp"
#include "tests/support/runtime_events.hpp"

namespace orvo::test_support {

// The event receivers of the sessions a test started: the current one is
// read; every one is drained to its end before the test goes, so that no
// driver thread outlives the environment it was started in.
class DriverEvents {
 public:
  DriverEvents() = default;
  DriverEvents(const DriverEvents&) = delete;
  DriverEvents& operator=(const DriverEvents&) = delete;
  ~DriverEvents() {
    if (current_) retired_.push_back(std::move(current_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& events : retired_) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto event = events->recv_for(std::chrono::milliseconds(100));
        if (!event && event.error() == RecvError::disconnected) break;
      }
    }
  }

  void set(protocol::RuntimeEventReceiver receiver) {
    if (current_) retired_.push_back(std::move(current_));
    current_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(receiver));
  }
  protocol::RuntimeEventReceiver& current() { return *current_; }

  // Events until one whose description starts with `last` (included), or 30 s.
  std::vector<std::string> until(const std::string& last) { return events_until(*current_, last, describe); }

  // Every event until the channel closes (all driver threads gone), 30 s.
  std::vector<std::string> to_end() { return events_to_end(*current_, describe); }

 private:
  std::unique_ptr<protocol::RuntimeEventReceiver> current_;
  std::vector<std::unique_ptr<protocol::RuntimeEventReceiver>> retired_;
};

}  // namespace orvo::test_support
