// read_json_lines over a pipe fed by a writer thread, beside json::parse of
// the same lines from memory: the cost of the pipe, the line splitting, the
// UTF-8 check and the channel on top of parsing. The stream mixes the two
// shapes an agent writes most: short text deltas and large tool results.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "providers/common/json_lines.hpp"
#include "bench/support/line_stream.hpp"

namespace {

constexpr int kLines = 200'000;
constexpr int kToolResultEvery = 1000;  // one 50 KiB result per thousand deltas

const std::string& stream() {
  static const std::string text = agent_line_stream(
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Reading the file now, one moment."}}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":")",
      R"(","is_error":false}]}})", kLines, kToolResultEvery);
  return text;
}

void BM_ReadJsonLinesOverPipe(benchmark::State& state) {
  const auto& text = stream();
  std::size_t values = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [sender, receiver] = orvo::channel<orvo::json::Value>();
    std::thread reader([fd, sender = std::move(sender)]() mutable {
      orvo::providers::read_json_lines(orvo::platform::UniqueFd(fd), std::move(sender));
    });
    while (auto value = receiver.recv()) ++values;
    reader.join();
  });
  benchmark::DoNotOptimize(values);
}
BENCHMARK(BM_ReadJsonLinesOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
