#pragma once
// The fake listing program of the model catalog (tests/fakes/
// fake_model_lister), linked under a program's name in a private folder
// with its runs beside it.
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tests/support/fake_log.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::test_support {

class FakeModelLister {
 public:
  // `runs` maps an argv joined by blanks to {"stdout","stderr","exit","hang"}.
  FakeModelLister(const std::filesystem::path& bin, const std::string& name, const std::string& runs = "{}")
      : path_(bin / name), log_(bin / (name + ".log")) {
    std::filesystem::create_directories(bin);
    std::filesystem::remove(path_);
    std::filesystem::remove(log_);
    std::filesystem::create_symlink(ORVO_FAKES_DIR "/fake_model_lister", path_);
    write_text(path_.string() + ".json",
               R"({"log":)" + json::to_string(json::Value(log_.string())) + R"(,"runs":)" + runs + "}");
  }

  const std::filesystem::path& path() const { return path_; }
  // Each run's argv as compact JSON, in run order.
  std::vector<std::string> argvs() const { return argvs_of(path_.parent_path(), path_.filename().string()); }
  // The same for the fake `name` in `bin`, none when it never ran.
  static std::vector<std::string> argvs_of(const std::filesystem::path& bin, const std::string& name) {
    std::vector<std::string> out;
    const auto log = bin / (name + ".log");
    if (!std::filesystem::exists(log)) return out;
    for (const auto& run : read_fake_log(log, {})) out.push_back(json::to_string(*run.find("argv")));
    return out;
  }
  std::vector<json::Value> runs() const {
    return std::filesystem::exists(log_) ? read_fake_log(log_, {}) : std::vector<json::Value>{};
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path log_;
};

}  // namespace orvo::test_support
