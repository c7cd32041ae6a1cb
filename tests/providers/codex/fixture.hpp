#pragma once

// Runs the Codex driver against tests/fakes/fake_codex in a private HOME,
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
#include "providers/codex/driver.hpp"
#include "providers/common/driver_teardown.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/event_text.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

// Every event on `events` until it closes or `limit` passes.
inline std::vector<std::string> drain_codex_events(protocol::RuntimeEventReceiver& events,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = events.recv_for(std::chrono::milliseconds(50));
    if (event) seen.push_back(describe(*event));
    else if (event.error() == RecvError::disconnected) break;
  }
  return seen;
}

// Short waits, generous where a loaded machine may be slow to start the fake.
inline providers::codex::CodexTimings quick_codex_timings() {
  providers::codex::CodexTimings t;
  // The thread-id wait ends as soon as the fake opens its thread; a test of
  // the give-up sets its own count.
  t.thread_id_checks = 1500;
  t.thread_id_interval = std::chrono::milliseconds(20);
  t.reply_wait = std::chrono::milliseconds(500);
  // The help probe ends when the fake answers; the test of a hanging help
  // passes its own bound.
  t.probe_bound = std::chrono::milliseconds(30000);
  t.term_after = std::chrono::milliseconds(5000);
  t.kill_after = std::chrono::milliseconds(2000);
  return t;
}

class CodexFixture : public ::testing::Test {
 protected:
  CodexFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    // A title thread of an earlier test may still be starting its child,
    // which reads the environment that this one is about to change.
    (void)providers::wait_for_driver_children(std::chrono::seconds(60));
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_CODEX_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_CODEX_SCRIPT");
    ::unsetenv("FAKE_CODEX_HELP");
  }

  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }
  const std::filesystem::path& home() const { return home_.path(); }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_CODEX_SCRIPT", path.c_str(), 1);
  }

  // The fake under a path of this test's own, so that its help probe is
  // this test's (answers are kept per path for the whole process).
  std::filesystem::path fresh_binary(const std::string& name = "codex") const {
    const auto dir = home_.path() / ("bin-" + std::to_string(++binaries_));
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    std::filesystem::create_symlink(std::filesystem::path(ORVO_FAKES_DIR) / "fake_codex", path);
    return path;
  }

  providers::DriverStartOptions options() const {
    providers::DriverStartOptions o;
    o.binary = fresh_binary();
    o.cwd = home_.path();
    o.mode = protocol::RuntimeMode::full_access;
    return o;
  }

  Result<std::shared_ptr<providers::codex::CodexDriverHandle>> launch(
      providers::DriverStartOptions o, providers::codex::CodexTimings t = quick_codex_timings()) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    set_events(std::move(receiver));
    return providers::codex::launch_codex_app_server(std::move(o), std::move(sender), std::move(t));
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

  // The arguments of the app-server run (not of the help probe).
  std::vector<std::string> argv() {
    auto entries = log_entries([](const auto& all) {
      for (const auto& e : all)
        if (e.find("argv")) return true;
      return false;
    });
    std::vector<std::string> args;
    for (const auto& e : entries)
      if (const auto* list = e.find("argv")) {
        for (const auto& a : list->as_array()) args.push_back(a.as_string());
        break;
      }
    return args;
  }

 private:
  TempDir home_{"orvo-codex"};
  mutable int binaries_ = 0;
  // Every session's threads end before the folders go.
  DriverEvents events_;
};

}  // namespace orvo::test_support
