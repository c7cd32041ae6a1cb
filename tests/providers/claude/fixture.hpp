#pragma once

// Runs the Claude Code driver against tests/fakes/fake_claude in a private
// HOME and configuration folder, and reads back what the fake logged.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/claude/driver.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "protocol/runtime_event.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

class ClaudeFixture : public ::testing::Test {
 protected:
  ClaudeFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    ::setenv("HOME", home_.path().c_str(), 1);
    config_dir_ = home_.path() / "claude-config";
    std::filesystem::create_directories(config_dir_ / "projects");
    ::setenv("CLAUDE_CONFIG_DIR", config_dir_.c_str(), 1);
    ::setenv("FAKE_CLAUDE_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_SCRIPT");
  }

  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& home() const { return home_.path(); }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_CLAUDE_SCRIPT", path.c_str(), 1);
  }

  providers::DriverStartOptions options() const {
    providers::DriverStartOptions o;
    o.binary = std::filesystem::path(ORVO_FAKES_DIR) / "fake_claude";
    o.cwd = home_.path();
    o.mode = protocol::RuntimeMode::ask;
    return o;
  }

  // Short title waits, so that a title test takes well under a second.
  static providers::claude::ClaudeTimings quick_timings() {
    providers::claude::ClaudeTimings t;
    t.title_delays = {std::chrono::milliseconds(50), std::chrono::milliseconds(400)};
    // Generous: a loaded machine may take seconds to start the fake.
    t.term_after = std::chrono::milliseconds(5000);
    t.kill_after = std::chrono::milliseconds(2000);
    return t;
  }

  Result<std::shared_ptr<providers::claude::ClaudeDriverHandle>> launch(providers::DriverStartOptions o,
                                                                    providers::claude::ClaudeTimings t = quick_timings()) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    set_events(std::move(receiver));
    return providers::claude::launch_claude_code(std::move(o), std::move(sender), std::move(t));
  }

  void set_events(protocol::RuntimeEventReceiver receiver) { events_.set(std::move(receiver)); }

  std::vector<std::string> events_until(const std::string& last) { return events_.until(last); }
  std::vector<std::string> events_to_end() { return events_.to_end(); }

  // The fake's log entries, waiting until `ready` accepts them (30 s).
  std::vector<json::Value> log_entries(const std::function<bool(const std::vector<json::Value>&)>& ready = nullptr) {
    return read_fake_log(log_path(), ready);
  }

  // The stdin lines the fake received, once `count` of them arrived.
  std::vector<std::string> stdin_lines(std::size_t count) { return fake_stdin_lines(log_path(), count); }

  std::vector<std::string> argv() {
    auto entries = log_entries([](const auto& all) { return !all.empty(); });
    std::vector<std::string> args;
    if (entries.empty()) return args;
    for (const auto& a : entries.front().find("argv")->as_array()) args.push_back(a.as_string());
    return args;
  }

 private:
  TempDir home_{"orvo-claude"};
  std::filesystem::path config_dir_;
  // Driver threads that outlive a session (a title search) read the
  // environment, which the next test changes: this waits for every
  // session's threads to end first, before the folders go.
  DriverEvents events_;
};

}  // namespace orvo::test_support
