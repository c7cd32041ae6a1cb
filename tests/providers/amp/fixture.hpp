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
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {

// "kind" or "kind payload", as clients receive the event.
inline std::string describe_amp_event(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  if (wire->payload.empty() || wire->payload == "{}" || wire->payload == "null") return wire->kind;
  return wire->kind + " " + wire->payload;
}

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

  // Title threads outlive their session and read the environment, which
  // the next test changes: wait for every session's threads to end first.
  ~AmpFixture() override {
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

  void set_events(protocol::RuntimeEventReceiver receiver) {
    if (events_) retired_.push_back(std::move(events_));
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(receiver));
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
      seen.push_back(describe_amp_event(*event));
      if (seen.back().starts_with(last)) return seen;
    }
    std::string listing;
    for (const auto& e : seen) listing += "\n  " + e;
    ADD_FAILURE() << "no event \"" << last << "\"; seen:" << listing;
    return seen;
  }

  // Every event until the channel closes (all driver threads gone), 30 s.
  std::vector<std::string> events_to_end() {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = events_->recv_for(std::chrono::milliseconds(100));
      if (event) seen.push_back(describe_amp_event(*event));
      else if (event.error() == RecvError::disconnected) return seen;
    }
    ADD_FAILURE() << "the event channel stayed open";
    return seen;
  }

  // The fake's log entries, waiting until `ready` accepts them (30 s).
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
  std::vector<std::string> stdin_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (const auto& e : logged("stdin", count)) lines.push_back(e.find("stdin")->as_string());
    return lines;
  }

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
  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  std::vector<std::unique_ptr<protocol::RuntimeEventReceiver>> retired_;
};

}  // namespace orvo::test_support
