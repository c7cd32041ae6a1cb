#pragma once

// Waits on a driver's event channel for the tests of every driver, each
// event described by the caller's own `describe`.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/runtime_event.hpp"

namespace orvo::test_support {

using DescribeEvent = std::function<std::string(const protocol::RuntimeEvent&)>;

// Events until one whose description starts with `last` (included), or the
// limit; a failure lists what came.
inline std::vector<std::string> events_until(protocol::RuntimeEventReceiver& events, const std::string& last,
                                             const DescribeEvent& describe,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_for(std::chrono::milliseconds(100));
    if (!event) {
      if (event.error() == RecvError::disconnected) break;
      continue;
    }
    seen.push_back(describe(*event));
    if (seen.back().starts_with(last)) return seen;
  }
  std::string listing;
  for (const auto& e : seen) listing += "\n  " + e;
  ADD_FAILURE() << "no event \"" << last << "\"; seen:" << listing;
  return seen;
}

// Every event until the channel closes (all driver threads gone), or the limit.
inline std::vector<std::string> events_to_end(protocol::RuntimeEventReceiver& events, const DescribeEvent& describe,
                                              std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_for(std::chrono::milliseconds(100));
    if (event) seen.push_back(describe(*event));
    else if (event.error() == RecvError::disconnected) return seen;
  }
  ADD_FAILURE() << "the event channel stayed open";
  return seen;
}

}  // namespace orvo::test_support
