#pragma once

// What tests of a driver against a fake agent share: the events the driver
// sends, as clients see them, and the fake's JSON-line log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::test_support {

// "kind" or "kind payload", as clients receive the event.
inline std::string describe(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  if (wire->payload.empty() || wire->payload == "{}" || wire->payload == "null") return wire->kind;
  return wire->kind + " " + wire->payload;
}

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
  std::vector<std::string> until(const std::string& last) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = current_->recv_for(std::chrono::milliseconds(100));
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

  // Every event until the channel closes (all driver threads gone), 30 s.
  std::vector<std::string> to_end() {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = current_->recv_for(std::chrono::milliseconds(100));
      if (event) seen.push_back(describe(*event));
      else if (event.error() == RecvError::disconnected) return seen;
    }
    ADD_FAILURE() << "the event channel stayed open";
    return seen;
  }

 private:
  std::unique_ptr<protocol::RuntimeEventReceiver> current_;
  std::vector<std::unique_ptr<protocol::RuntimeEventReceiver>> retired_;
};

// A fake's log of one JSON value per line, once `ready` accepts it (30 s).
inline std::vector<json::Value> read_json_log(const std::filesystem::path& path,
                                              const std::function<bool(const std::vector<json::Value>&)>& ready) {
  std::vector<json::Value> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    entries.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (auto value = json::parse(line)) entries.push_back(std::move(*value));
    if (!ready || ready(entries)) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "the fake's log never got ready";
  return entries;
}

}  // namespace orvo::test_support
