// read_amp_stream over a pipe fed by a writer thread, its events taken by a
// consumer as a session's events thread takes them, beside json::parse of
// the same lines from memory: the cost of the pipe, the line splitting, the
// reading of each message and the events on top of parsing. Amp writes
// whole messages: mostly short text and thinking, and now and then a tool
// call with a large result.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "json/text_reader.hpp"
#include "providers/amp/reader.hpp"

namespace {

constexpr int kLines = 100'000;
constexpr int kToolCallEvery = 1000;  // a call and its 50 KiB result per thousand messages

const std::string& stream() {
  static const std::string text = [] {
    const std::string message =
        R"({"type":"assistant","message":{"type":"message","role":"assistant","content":[{"type":"text","text":"Reading the file now, one moment."}],"stop_reason":null,"usage":{"input_tokens":1200,"cache_read_input_tokens":5000,"output_tokens":12}},"parent_tool_use_id":null,"session_id":"T-5f1c2a9e-3b4d-4e6f-8a7b-9c0d1e2f3a4b"})";
    const std::string thinking =
        R"({"type":"assistant","message":{"type":"message","role":"assistant","content":[{"type":"thinking","thinking":"The test fails because the parser drops the last line."}],"stop_reason":null},"parent_tool_use_id":null,"session_id":"T-5f1c2a9e-3b4d-4e6f-8a7b-9c0d1e2f3a4b"})";
    const std::string call =
        R"({"type":"assistant","message":{"type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Read","input":{"path":"src/parser.cpp"}}],"stop_reason":"tool_use"},"parent_tool_use_id":null,"session_id":"T-5f1c2a9e-3b4d-4e6f-8a7b-9c0d1e2f3a4b"})";
    std::string payload;
    while (payload.size() < 50 * 1024) payload += "line of tool output with some text \\u00e9 and \\\"quotes\\\"\\n";
    const std::string result =
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")" +
        payload + R"(","is_error":false}]},"parent_tool_use_id":null,"session_id":"T-5f1c2a9e-3b4d-4e6f-8a7b-9c0d1e2f3a4b"})";
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      if (i % kToolCallEvery == kToolCallEvery - 2) out += call;
      else if (i % kToolCallEvery == kToolCallEvery - 1) out += result;
      else out += (i % 4 == 0) ? thinking : message;
      out.push_back('\n');
    }
    return out;
  }();
  return text;
}

void BM_ReadAmpStreamOverPipe(benchmark::State& state) {
  const auto& text = stream();
  std::size_t events = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [sender, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    auto shared = std::make_shared<orvo::providers::amp::AmpShared>();
    orvo::providers::amp::AmpReaderContext context{std::move(sender), "/nonexistent/amp", "/", shared, {}};
    std::thread reader([fd, context = std::move(context)]() mutable {
      orvo::providers::amp::read_amp_stream(std::move(context), "T-1", orvo::platform::UniqueFd(fd));
    });
    events += receive_as_events_thread(receiver);
    reader.join();
  });
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_ReadAmpStreamOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own work without the pipe and the second thread: each line
// parsed and read, the events taken off the channel as they come.
void BM_TranslateLinesInMemory(benchmark::State& state) {
  run_in_memory(state, stream(), [](std::string_view text) {
    auto [sender, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    const orvo::providers::amp::AmpReaderContext context{std::move(sender), "/nonexistent/amp", "/",
                                                         std::make_shared<orvo::providers::amp::AmpShared>(), {}};
    orvo::providers::amp::AmpReaderState reader{"T-1", {}};
    return read_lines_in_memory(text, receiver, [&](std::string_view line) {
      if (auto value = orvo::json::parse(line)) orvo::providers::amp::read_amp_message(*value, context, reader);
    });
  });
}
BENCHMARK(BM_TranslateLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
