#pragma once

// Runs the OpenCode driver's pieces against tests/fakes/fake_opencode in a
// private HOME, and reads back what the fake logged.

#include <signal.h>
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
#include "platform/process_watch.hpp"
#include "providers/opencode/server.hpp"
#include "tests/support/json_value.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers::opencode {

inline json::Value parsed(const std::string& text) { return test_support::parse(text); }

class OpenCodeFixture : public ::testing::Test {
 protected:
  OpenCodeFixture() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("FAKE_OPENCODE_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_OPENCODE_SCRIPT");
  }

  std::filesystem::path binary() const { return std::filesystem::path(ORVO_FAKES_DIR) / "fake_opencode"; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_path() const { return home_.path() / "fake.log"; }

  void script(const std::string& json_text) {
    const auto path = home_.path() / "script.json";
    std::ofstream(path) << json_text;
    ::setenv("FAKE_OPENCODE_SCRIPT", path.c_str(), 1);
  }

  static OpenCodeServerTimings quick() {
    OpenCodeServerTimings t;
    t.stop_grace = std::chrono::milliseconds(2000);
    return t;
  }

  // Every log entry of `kind` ("start", "listening", "request").
  std::vector<json::Value> logged(const std::string& kind) const {
    std::vector<json::Value> entries;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      auto value = json::parse(line);
      if (!value) continue;
      const auto* event = value->find("event");
      if (event && event->is_string() && event->as_string() == kind) entries.push_back(std::move(*value));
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

  // The requests the fake got, as "METHOD path body" with the body as sent.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& entry : logged("request")) {
      std::string line = entry.find("method")->as_string() + " " + entry.find("path")->as_string();
      if (const auto& raw = entry.find("raw")->as_string(); !raw.empty()) line += " " + raw;
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  test_support::TempDir home_{"orvo-opencode"};
};

}  // namespace orvo::providers::opencode
