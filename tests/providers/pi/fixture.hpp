#pragma once

// Runs the Pi driver against tests/fakes/fake_pi in a private HOME, and
// reads back what the fake logged.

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
#include "providers/common/help_probe.hpp"
#include "providers/pi/launch.hpp"
#include "tests/providers/pi/events.hpp"
#include "tests/support/runtime_events.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers::pi::test {

using namespace std::chrono_literals;

class PiFixture : public ::testing::Test {
 protected:
  PiFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_PI_LOG", log_path().c_str(), 1);
    ::setenv("FAKE_PI_SESSIONS", home_.path().c_str(), 1);
    ::unsetenv("FAKE_PI_SCRIPT");
    // Every test gives the fake its own help text.
    forget_program_help_for_testing();
  }

  ~PiFixture() override {
    handles_.clear();
    // Wait for every session's threads to end: they read the environment,
    // which the next test changes.
    if (events_) retired_.push_back(std::move(events_));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& events : retired_) {
      while (std::chrono::steady_clock::now() < deadline) {
        auto event = events->recv_for(100ms);
        if (!event && event.error() == RecvError::disconnected) break;
      }
    }
  }

  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }
  const std::filesystem::path& home() const { return home_.path(); }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_PI_SCRIPT", path.c_str(), 1);
  }

  DriverStartOptions options() const {
    DriverStartOptions o;
    o.binary = std::filesystem::path(ORVO_FAKES_DIR) / "fake_pi";
    o.cwd = home_.path();
    o.mode = protocol::RuntimeMode::full_access;
    o.interaction_mode = protocol::InteractionMode::build;
    return o;
  }

  static PiTimings quick_timings() {
    PiTimings t;
    // Generous: a loaded machine may take seconds to start the fake.
    t.rpc_timeout = 10s;
    t.copy_reply_timeout = 30s;
    t.clone_timeout = 10s;
    t.term_after = 5s;
    t.kill_after = 2s;
    return t;
  }

  Result<std::shared_ptr<PiDriverHandle>> launch(bool oh_my_pi, DriverStartOptions o,
                                                 PiLaunchHooks hooks = {.computer_use = {}, .timings = quick_timings()}) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    if (events_) retired_.push_back(std::move(events_));
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(receiver));
    return launch_pi(oh_my_pi, std::move(o), std::move(sender), std::move(hooks));
  }

  // Launches and keeps the handle until the test ends.
  std::shared_ptr<PiDriverHandle> start(bool oh_my_pi, DriverStartOptions o,
                                        PiLaunchHooks hooks = {.computer_use = {}, .timings = quick_timings()}) {
    auto handle = launch(oh_my_pi, std::move(o), std::move(hooks));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().diagnostic());
    if (!handle) return nullptr;
    handles_.push_back(*handle);
    return *handle;
  }

  // Events until one whose description starts with `last` (included), or 30 s.
  std::vector<std::string> events_until(const std::string& last) {
    return test_support::events_until(*events_, last, describe);
  }

  // Every event until the channel closes (all driver threads gone), 30 s.
  std::vector<std::string> events_to_end() { return test_support::events_to_end(*events_, describe); }

  // The events that arrive within `quiet` of each other.
  std::vector<std::string> events_for(std::chrono::milliseconds quiet) {
    std::vector<std::string> seen;
    while (auto event = events_->recv_for(quiet)) seen.push_back(describe(*event));
    return seen;
  }

  // The fake's log entries, waiting until `ready` accepts them (30 s).
  std::vector<json::Value> log_entries(const std::function<bool(const std::vector<json::Value>&)>& ready = nullptr) {
    std::vector<json::Value> entries;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      entries.clear();
      std::ifstream in(log_path());
      std::string line;
      while (std::getline(in, line))
        if (auto value = json::parse(line)) entries.push_back(std::move(*value));
      if (!ready || ready(entries)) return entries;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the fake's log never got ready";
    return entries;
  }

  // The "type" of each stdin line, with its other members but the id, once
  // `count` of them arrived: "get_state", "switch_session sessionPath=/x".
  std::vector<std::string> commands(std::size_t count) {
    std::vector<std::string> out;
    for (const auto& line : stdin_lines(count)) {
      auto value = json::parse(line);
      if (!value || !value->is_object()) {
        out.push_back(line);
        continue;
      }
      std::string text;
      for (const auto& [key, member] : value->as_object()) {
        if (key == "type") text = member.as_string() + text;
        else if (key != "id") text += " " + key + "=" + (member.is_string() ? member.as_string() : json::to_string(member));
      }
      out.push_back(text);
    }
    return out;
  }

  std::vector<std::string> stdin_lines(std::size_t count) {
    std::vector<std::string> lines;
    auto entries = log_entries([&](const auto& all) {
      std::size_t n = 0;
      for (const auto& e : all) n += e.find("stdin") != nullptr;
      return n >= count;
    });
    for (const auto& e : entries)
      if (const auto* line = e.find("stdin")) lines.push_back(line->as_string());
    return lines;
  }

  // The log entry of the agent started in RPC mode (not its --help run).
  json::Value agent_entry(std::size_t nth = 0) {
    auto is_agent = [](const json::Value& e) {
      const auto* argv = e.find("argv");
      if (!argv) return false;
      for (const auto& a : argv->as_array())
        if (a.as_string() == "--help") return false;
      return true;
    };
    auto entries = log_entries([&](const auto& all) {
      std::size_t n = 0;
      for (const auto& e : all) n += is_agent(e);
      return n > nth;
    });
    for (const auto& e : entries)
      if (is_agent(e) && nth-- == 0) return e;
    return json::Value{};
  }

  std::vector<std::string> argv(std::size_t nth = 0) {
    std::vector<std::string> args;
    auto entry = agent_entry(nth);
    if (const auto* list = entry.find("argv"))
      for (const auto& a : list->as_array()) args.push_back(a.as_string());
    return args;
  }

  std::string env(std::size_t nth = 0) {
    auto entry = agent_entry(nth);
    const auto* vars = entry.find("env");
    return vars ? json::to_string(*vars) : "";
  }

  std::string fake(std::string_view name) const { return (std::filesystem::path(ORVO_FAKES_DIR) / name).string(); }

 private:
  test_support::TempDir home_{"orvo-pi"};
  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  std::vector<std::unique_ptr<protocol::RuntimeEventReceiver>> retired_;
  std::vector<std::shared_ptr<PiDriverHandle>> handles_;
};

}  // namespace orvo::providers::pi::test
