// DeepSeek Harness session events, parsed and translated into runtime
// events as the driver thread does, beside json::parse of the same
// messages from memory. The run mixes short text deltas and tool calls
// whose results carry about 50 KiB of output.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "json/text_reader.hpp"
#include "providers/deepseek/events.hpp"
#include "bench/support/line_stream.hpp"

namespace {

namespace ds = orvo::providers::deepseek;

constexpr int kEvents = 100'000;
constexpr int kToolResultEvery = 1000;

const std::vector<std::string>& session_events() {
  static const std::vector<std::string> all = [] {
    const std::string output = tool_output_payload();
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i) {
      const std::string seq = std::to_string(i + 1);
      if (i % kToolResultEvery == kToolResultEvery - 2)
        out.push_back(R"({"seq":)" + seq +
                      R"(,"type":"tool/call","data":{"callId":"c)" + seq +
                      R"(","name":"bash","arguments":{"command":"cat notes.txt"}}})");
      else if (i % kToolResultEvery == kToolResultEvery - 1)
        out.push_back(R"({"seq":)" + seq + R"(,"type":"tool/result","data":{"message":{"source":{"callId":"c)" +
                      std::to_string(i) + R"("},"content":[{"type":"text","text":")" + output + R"("}]}}})");
      else
        out.push_back(R"({"seq":)" + seq +
                      R"(,"type":"assistant/chunk","data":{"turn":1,"step":0,"chunk":{"type":"text-delta","text":"Reading the file now, one moment."}}})");
    }
    return out;
  }();
  return all;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& m : session_events()) n += static_cast<std::int64_t>(m.size());
  return n;
}

void BM_TranslateDeepSeekSessionEvents(benchmark::State& state) {
  std::size_t sent = 0;
  (void)session_events();  // built before the clock starts
  for (auto _ : state) {
    auto [events, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    ds::DeepSeekDriverState driver;
    driver.turn_end_seqs = std::make_shared<ds::DeepSeekTurnEnds>();
    // Taken as they come, as the session's events thread takes them.
    for (const auto& m : session_events()) {
      if (auto value = orvo::json::parse(m)) ds::translate_deepseek_event(*value, nullptr, events, driver);
      while (receiver.try_recv()) ++sent;
    }
  }
  benchmark::DoNotOptimize(sent);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_TranslateDeepSeekSessionEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameSessionEventsInMemory(benchmark::State& state) {
  std::size_t parsed = 0;
  (void)session_events();
  for (auto _ : state) {
    for (const auto& m : session_events())
      if (auto value = orvo::json::parse(m)) parsed += value->is_object();
  }
  benchmark::DoNotOptimize(parsed);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParseSameSessionEventsInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
