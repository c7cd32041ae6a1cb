#pragma once

// Runs the ACP driver against tests/fakes/fake_acp_agent in a private HOME,
// and reads back what the fake logged.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

// "kind" or "kind payload", as clients receive the event.
inline std::string describe_acp_event(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  if (wire->payload.empty() || wire->payload == "{}" || wire->payload == "null") return wire->kind;
  return wire->kind + " " + wire->payload;
}

class AcpFixture : public ::testing::Test {
 protected:
  AcpFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_ACP_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_ACP_SCRIPT");
  }

  ~AcpFixture() override {
    // Every connection thread reports its end before the next test changes
    // the environment its agent is started with.
    if (events_) retired_.push_back(std::move(events_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto& events : retired_) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto event = events->recv_for(std::chrono::milliseconds(100));
        if (!event && event.error() == RecvError::disconnected) break;
      }
    }
  }

  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }
  const std::filesystem::path& home() const { return home_.path(); }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_ACP_SCRIPT", path.c_str(), 1);
  }

  providers::DriverStartOptions options() const {
    providers::DriverStartOptions o;
    o.binary = std::filesystem::path(ORVO_FAKES_DIR) / "fake_acp_agent";
    o.cwd = home_.path();
    o.mode = protocol::RuntimeMode::ask;
    return o;
  }

  static providers::acp::AcpTimings quick_timings() {
    providers::acp::AcpTimings t;
    // Generous: a loaded machine may take a while to end the fake.
    t.term_after = std::chrono::milliseconds(1500);
    t.kill_after = std::chrono::milliseconds(2000);
    return t;
  }

  Result<std::shared_ptr<providers::acp::AcpDriverHandle>> launch(
      protocol::ProviderKind kind, providers::DriverStartOptions o,
      providers::acp::AcpServices services = providers::acp::default_acp_services(),
      providers::acp::AcpTimings t = quick_timings()) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    if (events_) retired_.push_back(std::move(events_));
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(receiver));
    return providers::acp::launch_acp_agent(kind, std::move(o), std::move(sender), std::move(services), t);
  }

  // Events until one whose description starts with `last` (included), or 30 s.
  std::vector<std::string> events_until(const std::string& last) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events_->recv_for(std::chrono::milliseconds(100));
      if (!event) {
        if (event.error() == RecvError::disconnected) break;
        continue;
      }
      seen.push_back(describe_acp_event(*event));
      if (seen.back().starts_with(last)) return seen;
    }
    std::string listing;
    for (const auto& e : seen) listing += "\n  " + e;
    ADD_FAILURE() << "no event \"" << last << "\"; seen:" << listing;
    return seen;
  }

  // Every event until the channel closes (the connection thread is gone).
  std::vector<std::string> events_to_end() {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events_->recv_for(std::chrono::milliseconds(100));
      if (event) seen.push_back(describe_acp_event(*event));
      else if (event.error() == RecvError::disconnected) return seen;
    }
    ADD_FAILURE() << "the event channel stayed open";
    return seen;
  }

  // The fake's log entries, once `ready` accepts them (30 s).
  std::vector<json::Value> log_entries(const std::function<bool(const std::vector<json::Value>&)>& ready = nullptr) {
    std::vector<json::Value> entries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      entries.clear();
      std::ifstream in(log_path());
      std::string line;
      while (std::getline(in, line))
        if (auto value = json::parse(line)) entries.push_back(std::move(*value));
      if (!ready || ready(entries)) return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the fake's log never got ready";
    return entries;
  }

  // The messages the fake read, parsed, once `count` arrived.
  std::vector<json::Value> received(std::size_t count) {
    std::vector<json::Value> lines;
    auto entries = log_entries([&](const auto& all) {
      std::size_t n = 0;
      for (const auto& e : all) n += e.find("in") != nullptr;
      return n >= count;
    });
    for (const auto& e : entries)
      if (const auto* line = e.find("in")) {
        auto value = json::parse(line->as_string());
        lines.push_back(value ? std::move(*value) : json::Value(line->as_string()));
      }
    return lines;
  }

  // The methods of the messages the fake read, answers as "answer <id>".
  static std::vector<std::string> methods(const std::vector<json::Value>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      const auto* method = m.is_object() ? m.find("method") : nullptr;
      if (method && method->is_string()) out.push_back(method->as_string());
      else if (const auto* id = m.is_object() ? m.find("id") : nullptr) out.push_back("answer " + json::to_string(*id));
    }
    return out;
  }

  // The first message the fake read with `method`; null when none.
  static json::Value first_with(const std::vector<json::Value>& messages, std::string_view method) {
    for (const auto& m : messages)
      if (const auto* given = m.is_object() ? m.find("method") : nullptr; given && given->is_string() &&
                                                                          given->as_string() == method)
        return m;
    return json::Value();
  }

  json::Value start_entry() {
    auto entries = log_entries([](const auto& all) { return !all.empty(); });
    return entries.empty() ? json::Value() : entries.front();
  }

 private:
  TempDir home_{"orvo-acp"};
  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  std::vector<std::unique_ptr<protocol::RuntimeEventReceiver>> retired_;
};

}  // namespace orvo::test_support
