/*
 * Builds log files for the usage-history tests. The line builders return single JSON objects as
 * text, log_lines joins them into a file's contents, and write_log stores that text and then sets
 * the file's time. Values are pasted into the JSON without escaping, so a quote or backslash in
 * one must already be escaped by the caller.
 */
#pragma once

// Log folders for the usage-history tests: files with the time stamps the
// test chooses, and the lines Claude Code and Codex write.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "usage/logs.hpp"

namespace orvo::usage::test {

// Sets the file's last-write time to `ms` since 1970.
inline void set_modified_ms(const std::filesystem::path& path, std::int64_t ms) {
  // The first entry is the access time and the second the modification time. 1500 ms splits into 1
  // second and 500'000'000 nanoseconds. A negative time must be a whole second, since a negative
  // nanosecond part is refused by the call.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  // A symbolic link gets the stamp itself, not the file it names. The assertion only leaves this
  // function, so the caller carries on after a failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void write_log(const std::filesystem::path& path, std::string_view text, std::int64_t modified_ms) {
  std::filesystem::create_directories(path.parent_path());
  // The text must be written before the time is set, because writing moves the modification time
  // to now.
  test_support::write_text(path, text);
  set_modified_ms(path, modified_ms);
}

// The lines of a log, each ended by a line feed.
inline std::string log_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A Claude Code assistant line with its usage.
struct ClaudeLine {
  // The defaults make a complete line, so a test sets only the fields it cares about. Two lines
  // left at the defaults carry the same message and request ids.
  std::string timestamp = "2026-03-10T12:00:00Z";
  std::string model = "claude-sonnet-4-5";
  // Without a value the key stays in the line and holds null.
  std::optional<std::string> id = "msg_1";
  std::optional<std::string> request_id = "req_1";
  std::string session = "s1";
  std::string cwd = "/work/app";
  std::uint64_t input = 10;
  std::uint64_t cache_read = 20;
  std::uint64_t cache_creation = 30;
  std::uint64_t output = 40;
  std::optional<std::string> cost;  // costUSD, as JSON text

  std::string text() const {
    std::string message = R"({"id":)" + quoted(id) + R"(,"model":")" + model +
                          R"(","role":"assistant","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":)" +
                          std::to_string(input) + R"(,"cache_read_input_tokens":)" + std::to_string(cache_read) +
                          R"(,"cache_creation_input_tokens":)" + std::to_string(cache_creation) +
                          R"(,"output_tokens":)" + std::to_string(output) + "}}";
    std::string line = R"({"type":"assistant","sessionId":")" + session + R"(","cwd":")" + cwd +
                       R"(","requestId":)" + quoted(request_id) + R"(,"timestamp":")" + timestamp +
                       R"(","message":)" + message;
    // Unlike the ids, an absent cost leaves its key out. It has to be added before the closing
    // brace below, and its text goes in as it is, so it can be a number or a quoted string.
    if (cost) line += R"(,"costUSD":)" + *cost;
    return line + "}";
  }

 private:
  static std::string quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "null"; }
};

// Codex's lines.
inline std::string codex_meta(std::string_view id, std::string_view timestamp, std::string_view extra = "",
                              std::string_view cwd = "/work/codex") {
  // `extra` lands inside the payload after "cwd", so it must start with a comma, as in `,"key":1`.
  return R"({"timestamp":")" + std::string(timestamp) + R"(","type":"session_meta","payload":{"id":")" +
         std::string(id) + R"(","cwd":")" + std::string(cwd) + "\"" + std::string(extra) + "}}";
}
inline std::string codex_turn(std::string_view model, std::string_view cwd = "") {
  std::string payload = R"({"model":")" + std::string(model) + "\"";
  // An empty folder leaves "cwd" out instead of writing an empty text.
  if (!cwd.empty()) payload += R"(,"cwd":")" + std::string(cwd) + "\"";
  return R"({"timestamp":"2026-03-10T12:00:00Z","type":"turn_context","payload":)" + payload + "}}";
}
inline std::string codex_tokens(std::string_view timestamp, std::uint64_t input, std::uint64_t cached,
                                std::uint64_t output, std::string_view extra = "") {
  // The counts go into "last_token_usage" and the running total stays an empty object. `extra`
  // adds members after "output_tokens" in the same object, so it too must start with a comma.
  return R"({"timestamp":")" + std::string(timestamp) +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{},"last_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
         std::to_string(output) + std::string(extra) + "}}}}";
}

}  // namespace orvo::usage::test
