#pragma once

// The log that the fake agent programs keep: one JSON object a line, among
// them one "stdin" entry for every line they were sent.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"

namespace orvo::test_support {

// The entries of the log at `path`, read again until `ready` accepts them
// (30 s at most; then a test failure and what there is).
inline std::vector<json::Value> read_fake_log(const std::filesystem::path& path,
                                              const std::function<bool(const std::vector<json::Value>&)>& ready) {
  std::vector<json::Value> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    entries.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (auto value = json::parse(line)) entries.push_back(std::move(*value));
    if (!ready || ready(entries)) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "the fake's log never got ready";
  return entries;
}

// The lines the fake was sent, once `count` of them arrived.
inline std::vector<std::string> fake_stdin_lines(const std::filesystem::path& path, std::size_t count) {
  std::vector<std::string> lines;
  auto entries = read_fake_log(path, [&](const auto& all) {
    std::size_t n = 0;
    for (const auto& e : all) n += e.find("stdin") != nullptr;
    return n >= count;
  });
  for (const auto& e : entries)
    if (const auto* line = e.find("stdin")) lines.push_back(line->as_string());
  return lines;
}

}  // namespace orvo::test_support
