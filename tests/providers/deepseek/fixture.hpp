#pragma once

// Runs the DeepSeek Harness driver's pieces against tests/fakes/fake_dsh in
// a private HOME, and reads back what the fake logged.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "platform/process.hpp"
#include "platform/process_watch.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/timings.hpp"
#include "tests/support/json_value.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers::deepseek {

inline json::Value parsed(const std::string& text) { return test_support::parse(text); }

inline std::string text_at(const json::Value& value, std::string_view path) {
  const auto* found = string_at(&value, path);
  return found ? *found : std::string();
}

// The next event of a subscription, or nothing within `limit`.
inline std::optional<json::Value> next_event(DeepSeekSubscription& subscription,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto event = subscription.events().recv_for(limit);
  if (!event) return std::nullopt;
  return std::move(*event);
}

class DeepSeekFixture : public ::testing::Test {
 protected:
  DeepSeekFixture() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_DSH_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_DSH_SCRIPT");
  }

  std::filesystem::path binary() const { return std::filesystem::path(ORVO_FAKES_DIR) / "fake_dsh"; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_DSH_SCRIPT", path.c_str(), 1);
  }

  // Short waits, so that stops and reconnections do not slow the tests.
  static DeepSeekTimings quick() {
    DeepSeekTimings t;
    // Ends when the fake answers; the hanging help passes its own.
    t.help_limit = std::chrono::milliseconds(30000);
    t.startup_limit = std::chrono::milliseconds(10000);
    t.startup_grace = std::chrono::milliseconds(500);
    // Room for the fake to log its closed streams before it is killed.
    t.stop_grace = std::chrono::milliseconds(5000);
    t.handshake_limit = std::chrono::milliseconds(3000);
    t.reconnect_pause = std::chrono::milliseconds(20);
    return t;
  }

  // Every log entry of `kind` ("start", "request", "upgrade", …), and for
  // a stream only those of its path.
  std::vector<json::Value> logged(const std::string& kind, const std::string& path = {}) const {
    std::vector<json::Value> entries;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      if (!value) continue;
      if (text_at(*value, "event") != kind) continue;
      if (!path.empty() && text_at(*value, "path") != path) continue;
      entries.push_back(std::move(*value));
    }
    return entries;
  }

  // Waits (30 s at most) until `ready` holds.
  static bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
  }

  // Whether a process of that number exists and has not ended.
  static bool alive(pid_t pid) { return !platform::process_has_ended(static_cast<std::uint32_t>(pid)); }

  // The pids of every fake server process started so far.
  std::vector<pid_t> started_pids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : logged("start")) pids.push_back(static_cast<pid_t>(entry.find("pid")->as_u64()));
    return pids;
  }

 private:
  test_support::TempDir home_{"orvo-deepseek"};
};

// The test binary ends as the daemon does: a server that a pool still holds
// (the pools live as long as the process) is killed with its group instead
// of outliving the run.
class EndLikeTheDaemon : public ::testing::Environment {
 public:
  void TearDown() override { platform::kill_live_process_groups(); }
};
inline ::testing::Environment* const kEndLikeTheDaemon = ::testing::AddGlobalTestEnvironment(new EndLikeTheDaemon);

}  // namespace orvo::providers::deepseek
