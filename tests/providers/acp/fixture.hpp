#pragma once

// Runs the ACP driver against tests/fakes/fake_acp_agent in a private HOME,
// and reads back what the fake logged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/launch.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

class AcpFixture : public ::testing::Test {
 protected:
  AcpFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_ACP_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_ACP_SCRIPT");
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
    events_.set(std::move(receiver));
    return providers::acp::launch_acp_agent(kind, std::move(o), std::move(sender), std::move(services), t);
  }

  std::vector<std::string> events_until(const std::string& last) { return events_.until(last); }
  std::vector<std::string> events_to_end() { return events_.to_end(); }

  std::vector<json::Value> log_entries(const std::function<bool(const std::vector<json::Value>&)>& ready = nullptr) {
    return read_fake_log(log_path(), ready);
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

  // The messages the fake read, parsed, once one of them holds `marker`.
  std::vector<json::Value> received_until(const std::string& marker) {
    std::vector<json::Value> lines;
    auto entries = log_entries([&](const auto& all) {
      for (const auto& e : all)
        if (const auto* line = e.find("in"); line && line->as_string().find(marker) != std::string::npos) return true;
      return false;
    });
    for (const auto& e : entries)
      if (const auto* line = e.find("in"))
        if (auto value = json::parse(line->as_string())) lines.push_back(std::move(*value));
    return lines;
  }

  // The methods of the messages the fake read, answers as "answer <id>".
  static std::vector<std::string> methods(const std::vector<json::Value>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      const auto* method = m.is_object() ? m.find("method") : nullptr;
      if (method && method->is_string())
        out.push_back(method->as_string());
      else if (const auto* id = m.is_object() ? m.find("id") : nullptr)
        out.push_back("answer " + json::to_string(*id));
    }
    return out;
  }

  // The first message the fake read with `method`; null when none.
  static json::Value first_with(const std::vector<json::Value>& messages, std::string_view method) {
    for (const auto& m : messages)
      if (const auto* given = m.is_object() ? m.find("method") : nullptr;
          given && given->is_string() && given->as_string() == method)
        return m;
    return json::Value();
  }

  json::Value start_entry() {
    auto entries = log_entries([](const auto& all) { return !all.empty(); });
    return entries.empty() ? json::Value() : entries.front();
  }

 private:
  TempDir home_{"orvo-acp"};
  // Every connection thread reports its end before the next test changes
  // the environment its agent is started with.
  DriverEvents events_;
};

}  // namespace orvo::test_support
