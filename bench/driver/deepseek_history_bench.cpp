// A DeepSeek Harness session history as the driver reads it when a session
// opens or recovers: pages of 200 entries parsed, then put in seq order,
// de-duplicated and walked for turn ends, beside json::parse of the same
// pages alone. The pages come newest first, as the harness sends them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/text_reader.hpp"
#include "providers/deepseek/history.hpp"

namespace {

constexpr int kPages = 200;
constexpr int kPerPage = 200;

const std::vector<std::string>& pages() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    std::uint64_t seq = kPages * kPerPage;
    for (int p = 0; p < kPages; ++p) {
      std::string text = R"({"events":[)";
      for (int i = 0; i < kPerPage; ++i, --seq) {
        const char* type = seq % 40 == 0 ? "turn/end" : seq % 40 == 1 ? "turn/start" : "message/delta";
        if (i) text += ',';
        text += R"({"event":{"seq":)" + std::to_string(seq) + R"(,"type":")" + type +
                R"(","data":{"text":"Reading the file now, one moment."}},"view":{"turn":)" + std::to_string(seq / 40) +
                "}}";
      }
      text += R"(],"hasMore":true})";
      out.push_back(std::move(text));
    }
    return out;
  }();
  return texts;
}

void BM_DeepSeekHistoryFromPages(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<orvo::json::Value> entries;
    entries.reserve(pages().size() * kPerPage);
    for (const auto& text : pages()) {
      auto page = orvo::json::parse(text);
      for (auto& entry : page->find("events")->as_array()) entries.push_back(std::move(entry));
    }
    auto history = orvo::providers::deepseek::build_deepseek_history(std::move(entries), std::nullopt);
    benchmark::DoNotOptimize(history.turn_end_seqs.size());
  }
}
BENCHMARK(BM_DeepSeekHistoryFromPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parsed pages are kept, as the whole history must be.
void BM_ParseSamePagesInMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<orvo::json::Value> parsed;
    parsed.reserve(pages().size());
    for (const auto& text : pages()) parsed.push_back(std::move(*orvo::json::parse(text)));
    benchmark::DoNotOptimize(parsed.size());
  }
}
BENCHMARK(BM_ParseSamePagesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
