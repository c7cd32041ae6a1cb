#pragma once

// A home and a scripted curl for one test: the fake's answers go in, the
// argv and standard input of every run come out. And the small helpers the
// usage tests share.

#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage::test {

inline json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

inline std::filesystem::path fake_curl_program() { return std::filesystem::path(ORVO_FAKES_DIR) / "fake_curl"; }

// What curl prints for an answer: status line, one header, blank line, body.
inline std::string http_answer(int status, std::string_view body) {
  return "HTTP/2 " + std::to_string(status) + "\r\ncontent-type: application/json\r\n\r\n" + std::string(body);
}

struct CurlRun {
  std::vector<std::string> argv;
  std::string stdin_text;
};

class FakeCurlHome {
 public:
  FakeCurlHome() {
    // A curl that ends before reading its configuration must fail the
    // write, not the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(curl_dir());
    ::setenv("ORVO_FAKE_CURL_DIR", curl_dir().c_str(), 1);
  }
  ~FakeCurlHome() { ::unsetenv("ORVO_FAKE_CURL_DIR"); }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path curl_dir() const { return dir_.path() / "curl"; }

  // Answers in run order: {stdout, stderr, exit code}.
  struct Answer {
    std::string out;
    std::string err;
    int exit = 0;
  };
  void answer(std::vector<Answer> answers) const {
    json::Value list = json::Array{};
    for (auto& a : answers) {
      json::Value entry = json::Object{};
      entry.insert("stdout", a.out);
      entry.insert("stderr", a.err);
      entry.insert("exit", a.exit);
      list.push_back(std::move(entry));
    }
    test_support::write_text(curl_dir() / "answers.json", json::to_string(list));
  }
  // The answer of every run: an HTTP status and a body.
  void answer_http(int status, std::string_view body) const { answer({{http_answer(status, body), "", 0}}); }

  void write_home_file(const std::filesystem::path& relative, std::string_view text) const {
    std::filesystem::create_directories((home() / relative).parent_path());
    test_support::write_text(home() / relative, text);
  }

  std::vector<CurlRun> runs() const {
    std::vector<CurlRun> out;
    std::ifstream in(curl_dir() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      if (!entry) continue;
      CurlRun run;
      for (const auto& arg : entry->find("argv")->as_array()) run.argv.push_back(arg.as_string());
      run.stdin_text = entry->find("stdin")->as_string();
      out.push_back(std::move(run));
    }
    return out;
  }

  // The fake curl, and an environment of only HOME plus `extra`.
  UsageSystem system(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    extra.emplace_back("HOME", home().string());
    return UsageSystem{.curl = fake_curl_program(),
                       .env = [extra](std::string_view name) -> std::optional<std::string> {
                         for (const auto& [key, value] : extra)
                           if (key == name) return value;
                         return std::nullopt;
                       }};
  }

 private:
  test_support::TempDir dir_{"orvo-usage"};
};

// The header lines of a configuration curl was given, unquoted.
inline std::vector<std::string> config_headers(std::string_view config) {
  std::vector<std::string> headers;
  std::size_t start = 0;
  while (start < config.size()) {
    auto end = config.find('\n', start);
    auto line = config.substr(start, end - start);
    constexpr std::string_view kOpen = "header = \"";
    if (line.starts_with(kOpen) && line.ends_with('"')) {
      std::string header;
      auto inner = line.substr(kOpen.size(), line.size() - kOpen.size() - 1);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        header.push_back(inner[i]);
      }
      headers.push_back(std::move(header));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return headers;
}

}  // namespace orvo::usage::test
