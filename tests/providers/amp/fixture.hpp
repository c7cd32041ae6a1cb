#pragma once

// Runs the Amp driver against tests/fakes/fake_amp in a private HOME, and
// reads back what the fake logged and the threads it keeps.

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
#include "providers/amp/driver.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

inline std::filesystem::path fake_amp() { return std::filesystem::path(ORVO_FAKES_DIR) / "fake_amp"; }

class AmpFixture : public ::testing::Test {
 protected:
  AmpFixture() {
    // As in the daemon: a write to a child that has gone fails instead.
    platform::ignore_sigpipe();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_AMP_LOG", log_path().c_str(), 1);
    ::setenv("FAKE_AMP_THREADS", threads_dir().c_str(), 1);
    ::unsetenv("FAKE_AMP_SCRIPT");
  }

  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }
  std::filesystem::path threads_dir() const { return home_.path() / "threads"; }
  const std::filesystem::path& home() const { return home_.path(); }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_AMP_SCRIPT", path.c_str(), 1);
  }

  // A thread file of the fake.
  void thread_file(const std::string& id, const std::string& messages_json, const std::string& title = "") {
    std::filesystem::create_directories(threads_dir());
    std::ofstream(threads_dir() / (id + ".json"))
        << R"({"id":)" << json::to_string(json::Value(id)) << R"(,"title":)" << json::to_string(json::Value(title))
        << R"(,"title_from":1,"messages":)" << messages_json << "}";
  }
  json::Value read_thread(const std::string& id) {
    std::ifstream in(threads_dir() / (id + ".json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = json::parse(text);
    return value ? std::move(*value) : json::Value();
  }

  providers::DriverStartOptions options() const {
    providers::DriverStartOptions o;
    o.binary = fake_amp();
    o.cwd = home_.path();
    return o;
  }

  // Short title waits and a generous stop: a loaded machine may take
  // seconds to start the fake.
  static providers::amp::AmpTimings quick_timings() {
    providers::amp::AmpTimings t;
    t.title_delays = {std::chrono::milliseconds(50), std::chrono::milliseconds(300)};
    t.term_after = std::chrono::milliseconds(5000);
    t.kill_after = std::chrono::milliseconds(2000);
    return t;
  }

  Result<std::shared_ptr<providers::amp::AmpDriverHandle>> launch(
      providers::DriverStartOptions o, providers::amp::AmpTimings t = quick_timings()) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    set_events(std::move(receiver));
    return providers::amp::launch_amp(std::move(o), std::move(sender), std::move(t));
  }

  protocol::RuntimeEventSender new_events() {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    set_events(std::move(receiver));
    return std::move(sender);
  }

  void set_events(protocol::RuntimeEventReceiver receiver) { events_.set(std::move(receiver)); }

  std::vector<std::string> events_until(const std::string& last) { return events_.until(last); }
  std::vector<std::string> events_to_end() { return events_.to_end(); }

  // The fake's log entries, waiting until `ready` accepts them (30 s).
  std::vector<json::Value> log_entries(const std::function<bool(const std::vector<json::Value>&)>& ready = nullptr) {
    return read_fake_log(log_path(), ready);
  }

  // The log entries holding `key`, once `count` of them arrived.
  std::vector<json::Value> logged(std::string_view key, std::size_t count) {
    std::vector<json::Value> found;
    auto entries = log_entries([&](const auto& all) {
      std::size_t n = 0;
      for (const auto& e : all) n += e.find(key) != nullptr;
      return n >= count;
    });
    for (auto& e : entries)
      if (e.find(key)) found.push_back(std::move(e));
    return found;
  }

  // The stdin lines the fake received, once `count` of them arrived.
  std::vector<std::string> stdin_lines(std::size_t count) { return fake_stdin_lines(log_path(), count); }

  // The argv of each run of the fake, in order.
  std::vector<std::vector<std::string>> runs() {
    std::vector<std::vector<std::string>> all;
    for (const auto& e : log_entries()) {
      const auto* argv = e.find("argv");
      if (!argv) continue;
      std::vector<std::string> args;
      for (const auto& a : argv->as_array()) args.push_back(a.as_string());
      all.push_back(std::move(args));
    }
    return all;
  }

 private:
  TempDir home_{"orvo-amp"};
  // Title threads outlive their session and read the environment, which
  // the next test changes: every session's threads end before it goes.
  DriverEvents events_;
};

}  // namespace orvo::test_support
