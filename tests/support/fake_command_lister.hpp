#pragma once
// The fake agent program that lists slash commands (tests/fakes/
// fake_command_lister), linked under a program's name in a private folder
// with its script beside it.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::test_support {

class FakeLister {
 public:
  // `script` holds the members of the fake's script other than "log".
  FakeLister(const std::filesystem::path& bin, const std::string& name, const std::string& script = "{}")
      : path_(bin / name), log_(bin / (name + ".log")) {
    std::filesystem::create_directories(bin);
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(ORVO_FAKES_DIR "/fake_command_lister", path_);
    set_script(script);
  }
  ~FakeLister() {
    // A grandchild that held the pipe is ours to end.
    for (const auto& run : runs(0))
      if (const auto* pid = run.find("grandchild")) ::kill(static_cast<pid_t>(pid->as_u64()), SIGKILL);
  }

  void set_script(const std::string& script) {
    auto value = json::parse(script);
    ASSERT_TRUE(value) << script;
    value->insert("log", log_.string());
    test_support::write_text(path_.string() + ".json", json::to_string(*value));
  }

  const std::filesystem::path& path() const { return path_; }
  // The log's entries once it holds `count`.
  std::vector<json::Value> runs(std::size_t count = 1) const {
    if (count == 0 && !std::filesystem::exists(log_)) return {};
    return test_support::read_fake_log(log_, [count](const auto& all) { return all.size() >= count; });
  }
  bool ran() const { return std::filesystem::exists(log_); }

 private:
  std::filesystem::path path_;
  std::filesystem::path log_;
};

}  // namespace orvo::test_support
