#pragma once

// What the benchmarks of the agents' stream readers share: a stream of
// JSON lines as an agent writes it during a turn, a writer thread that
// feeds it into a pipe, and the baseline of parsing the same lines from
// memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "json/text_reader.hpp"

// `lines` lines: `short_line`, and every `long_every`th one a tool result
// of about 50 KiB, written as `long_head`, the text and `long_tail`.
inline std::string agent_line_stream(std::string_view short_line, std::string_view long_head,
                                     std::string_view long_tail, int lines, int long_every) {
  std::string payload;
  while (payload.size() < 50 * 1024) payload += "line of tool output with some text \\u00e9 and \\\"quotes\\\"\\n";
  const std::string long_line = std::string(long_head) + payload + std::string(long_tail);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += (i % long_every == long_every - 1) ? std::string_view(long_line) : short_line;
    out.push_back('\n');
  }
  return out;
}

// Writes `text` into `fd` on a thread of its own, then closes `fd`.
inline std::thread write_to_pipe(int fd, const std::string& text) {
  return std::thread([fd, &text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
}

// The baseline: every line of `text` parsed from memory, per iteration.
inline void run_parse_in_memory(benchmark::State& state, const std::string& text) {
  std::size_t values = 0;
  for (auto _ : state) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto value = orvo::json::parse(rest.substr(0, end))) ++values;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  benchmark::DoNotOptimize(values);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
