#pragma once

// What the benchmarks of the agents' stream readers share: a stream of
// JSON lines as an agent writes it during a turn, a writer thread that
// feeds a pipe, as an agent child does, and the in-memory parse of the
// same lines that each reader is measured against.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/stream_receiver.hpp"
#include "json/text_reader.hpp"

// About 50 KiB of tool output, escaped as it stands inside a JSON string.
inline std::string tool_output_payload() {
  std::string payload;
  while (payload.size() < 50 * 1024) payload += "line of tool output with some text \\u00e9 and \\\"quotes\\\"\\n";
  return payload;
}

// `lines` lines: `short_line`, and every `long_every`th one a tool result
// of about 50 KiB, written as `long_head`, the text and `long_tail`.
inline std::string agent_line_stream(std::string_view short_line, std::string_view long_head,
                                     std::string_view long_tail, int lines, int long_every) {
  const std::string long_line = std::string(long_head) + tool_output_payload() + std::string(long_tail);
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += (i % long_every == long_every - 1) ? std::string_view(long_line) : short_line;
    out.push_back('\n');
  }
  return out;
}

// Writes all of `text` to `fd` on a thread of its own, then closes `fd`.
inline std::thread feed_pipe(int fd, std::string_view text) {
  return std::thread([fd, text] {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
}

// The reader under test, per iteration: `read` gets the read end of a pipe
// that a thread of its own fills with `text`, as an agent child does.
template <class Read>
inline void run_over_pipe(benchmark::State& state, std::string_view text, Read read) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread writer = feed_pipe(fds[1], text);
    read(fds[0]);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Takes every value of `receiver` as the daemon's events thread of a
// session takes a driver's events; how many there were.
template <class T>
inline std::size_t receive_as_events_thread(orvo::Receiver<T>& receiver) {
  orvo::StreamReceiver<T> stream(receiver);
  std::vector<T> batch;
  std::size_t received = 0;
  while (stream.next(batch)) received += batch.size();
  return received;
}

// A reader's own work without the pipe and the second thread: each line of
// `text` handed to `read_line`, and the events it gave taken off `receiver`
// at once; how many there were.
template <class T, class ReadLine>
inline std::size_t read_lines_in_memory(std::string_view text, orvo::Receiver<T>& receiver, ReadLine read_line) {
  std::size_t events = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    read_line(text.substr(0, end));
    while (auto event = receiver.try_recv()) ++events;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return events;
}

// How many of the lines of `text` parse as JSON.
inline std::size_t parse_lines_in_memory(std::string_view text) {
  std::size_t values = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto value = orvo::json::parse(text.substr(0, end))) ++values;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return values;
}

// A benchmark from memory: `read_all(text)` per iteration, which says how
// many values or events it made of the lines.
template <class ReadAll>
inline void run_in_memory(benchmark::State& state, std::string_view text, ReadAll read_all) {
  std::size_t made = 0;
  for (auto _ : state) made += read_all(text);
  benchmark::DoNotOptimize(made);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The baseline: every line of `text` parsed from memory, per iteration.
inline void run_parse_in_memory(benchmark::State& state, std::string_view text) {
  run_in_memory(state, text, parse_lines_in_memory);
}
