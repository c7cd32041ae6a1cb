// Claude Code's stream reader over a pipe fed by a writer thread, its
// events taken by a consumer as a session's events thread takes them,
// beside the same lines read in memory. The stream mixes what Claude Code
// writes most in a turn: short text deltas, and now and then a tool call
// with a large result.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "json/text_reader.hpp"
#include "providers/claude/reader.hpp"

namespace {

using orvo::providers::claude::ClaudeDriverCommand;
using orvo::providers::claude::ClaudeReaderContext;
using orvo::providers::claude::ClaudeReaderState;
using orvo::providers::claude::ClaudeShared;

constexpr int kLines = 200'000;
constexpr int kToolEvery = 1000;  // a tool call and its 50 KiB result per thousand deltas
constexpr const char* kSession = "0a1b2c3d-0000-4000-8000-000000000000";

const std::string& stream() {
  static const std::string text = [] {
    const std::string delta =
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading the file now, one moment."}},"session_id":"0a1b2c3d-0000-4000-8000-000000000000","parent_tool_use_id":null,"uuid":"5c7e1d2a-9b3f-4a6e-8d1c-2f4b6a8c0e1d"})";
    const std::string call =
        R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"cat notes.txt","description":"Show the notes"}}],"stop_reason":null,"usage":{"input_tokens":1200,"cache_read_input_tokens":5000,"output_tokens":12}},"parent_tool_use_id":null,"session_id":"0a1b2c3d-0000-4000-8000-000000000000"})";
    const std::string result =
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
        tool_output_payload() +
        R"(","is_error":false}]},"parent_tool_use_id":null,"session_id":"0a1b2c3d-0000-4000-8000-000000000000"})";
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      if (i % kToolEvery == kToolEvery - 2) out += call;
      else if (i % kToolEvery == kToolEvery - 1) out += result;
      else out += delta;
      out.push_back('\n');
    }
    return out;
  }();
  return text;
}

void BM_ReadClaudeStreamOverPipe(benchmark::State& state) {
  const auto& text = stream();
  std::size_t events = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [event_sender, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = orvo::channel<ClaudeDriverCommand>();
    ClaudeReaderContext context{kSession, std::move(event_sender), std::move(command_sender),
                                std::make_shared<ClaudeShared>()};
    std::thread reader([fd, context = std::move(context)]() mutable {
      orvo::providers::claude::run_claude_reader(std::move(context), orvo::platform::UniqueFd(fd));
    });
    events += receive_as_events_thread(event_receiver);
    reader.join();
  });
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_ReadClaudeStreamOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own work without the pipe and the second thread: each line
// parsed and read, the events taken off the channel as they come.
void BM_TranslateLinesInMemory(benchmark::State& state) {
  run_in_memory(state, stream(), [](std::string_view text) {
    auto [event_sender, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = orvo::channel<ClaudeDriverCommand>();
    const ClaudeReaderContext context{kSession, std::move(event_sender), std::move(command_sender),
                                      std::make_shared<ClaudeShared>()};
    ClaudeReaderState reader;
    return read_lines_in_memory(text, event_receiver, [&](std::string_view line) {
      if (auto value = orvo::json::parse(line)) orvo::providers::claude::read_claude_stream(*value, context, reader);
    });
  });
}
BENCHMARK(BM_TranslateLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
