// The token-usage history over about 200 MB of generated Claude Code and
// Codex logs (ORVO_BENCH_USAGE_MB changes the size):
//   ColdScan   a history with an empty log cache: every file read;
//   BarePass   the same files read whole, the lines holding the pre-filter
//              strings found and parsed by simdjson into a DOM: the floor of
//              any reader of these logs;
//   WarmScan   the history again with the cache filled: the walk and the
//              adding up only.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "base/clock.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "usage/history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvo;

// Writes synthetic logs for two agents into a temporary home directory, then times the history
// scan over them with an empty and with a filled cache, beside a plain read-and-parse pass. The
// logs are made once, by the first benchmark to run, before its loop. Line times are counted back
// from kNow, and the scan is given the same value as its clock, so the records stay inside the
// 30-day range whenever this is run. All three benchmarks report their speed against the same
// total size.
constexpr std::int64_t kNow = 1'780'000'000'000;

// One session of each agent, about `bytes` long: mostly conversation lines
// the pre-filter passes over, one usage line in six.
std::string claude_session(int session, std::size_t bytes) {
  std::string text;
  const std::string prose(900, 'w');
  for (int n = 0; text.size() < bytes; ++n) {
    // Times jump back by up to 19 days plus a second per line, so they are not in order. At about
    // 1 KB a line a file has some 2,000 lines, which adds little over half an hour and stays well
    // within 30 days.
    const std::string at = utc_timestamp_millis(kNow - 86'400'000LL * (n % 20) - n * 1000LL);
    if (n % 6 == 5) {
      // The message and request ids hold both the session and the line number, so no two usage
      // lines repeat an id and none can be taken for a duplicate. input_tokens runs from 1 to 50:
      // n = 5 gives 6.
      text += fmt::format(
          R"({{"parentUuid":"p{0}","isSidechain":false,"userType":"external","cwd":"/work/app{1}","sessionId":"s{1}",)"
          R"("version":"2.1.346","type":"assistant","requestId":"req_{1}_{0}","timestamp":"{2}","message":{{"id":"msg_{1}_{0}",)"
          R"("type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{{"type":"text","text":"{3}"}}],)"
          R"("stop_reason":"end_turn","usage":{{"input_tokens":{4},"cache_creation_input_tokens":120,"cache_read_input_tokens":3000,"output_tokens":250}}}}}})"
          "\n",
          n, session, at, prose.substr(0, 300), n % 50 + 1);
    } else {
      text += fmt::format(
          R"({{"parentUuid":"p{0}","cwd":"/work/app{1}","sessionId":"s{1}","type":"user","timestamp":"{2}",)"
          R"("message":{{"role":"user","content":[{{"type":"tool_result","content":"{3}"}}]}}}})"
          "\n",
          n, session, at, prose);
    }
  }
  return text;
}

std::string codex_session(int session, std::size_t bytes) {
  // The model is named only here, in the turn_context line. The token_count lines further down
  // lack it, so a reader must carry it forward.
  std::string text = fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"c{}","cwd":"/work/cli","forked_from_id":null}}}})"
      "\n"
      R"({{"timestamp":"{}","type":"turn_context","payload":{{"model":"gpt-5-codex","cwd":"/work/cli"}}}})"
      "\n",
      utc_timestamp_millis(kNow), session, utc_timestamp_millis(kNow));
  const std::string output(700, 'o');
  for (int n = 0; text.size() < bytes; ++n) {
    const std::string at = utc_timestamp_millis(kNow - 3'600'000LL * (n % 200) - n * 1000LL);
    if (n % 6 == 5) {
      // The running total grows with n while the last usage stays a little above 4,000: n = 5
      // gives 20,000 and 4,005, n = 11 gives 44,000 and 4,011. No two lines of a session report
      // the same total.
      text += fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{}}},)"
          R"("last_token_usage":{{"input_tokens":{},"cached_input_tokens":2000,"output_tokens":180,"reasoning_output_tokens":60,"total_tokens":5000}}}}}}}})"
          "\n",
          at, n * 4000, 4000 + n);
    } else {
      text += fmt::format(
          R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"function_call_output","call_id":"call_{}","output":"{}"}}}})"
          "\n",
          at, n, output);
    }
  }
  return text;
}

class GeneratedLogs {
 public:
  GeneratedLogs() {
    std::size_t megabytes = 200;
    if (const char* size = ::getenv("ORVO_BENCH_USAGE_MB")) megabytes = std::stoul(size);
    constexpr std::size_t kFileBytes = 2 << 20;
    // A file is about 2 MiB, so 200 gives 100 files. The lower bound of 2 keeps one file of each
    // agent, as even numbers go to Claude Code and odd ones to Codex.
    const std::size_t files = std::max<std::size_t>(megabytes / 2, 2);
    for (std::size_t i = 0; i < files; ++i) {
      const bool claude = i % 2 == 0;
      const fs::path path = claude ? dir_.path() / ".claude/projects" / fmt::format("-work-app{}", i % 7) /
                                         fmt::format("s{}.jsonl", i)
                                   : dir_.path() / ".codex/sessions/2026/05/28" / fmt::format("rollout-{}.jsonl", i);
      fs::create_directories(path.parent_path());
      const std::string text = claude ? claude_session(static_cast<int>(i), kFileBytes)
                                      : codex_session(static_cast<int>(i), kFileBytes);
      std::ofstream(path, std::ios::binary) << text;
      bytes_ += text.size();
      paths_.push_back(path);
    }
  }

  std::int64_t bytes() const { return static_cast<std::int64_t>(bytes_); }
  const std::vector<fs::path>& paths() const { return paths_; }
  usage::UsageHistorySystem system() const {
    // A name other than HOME is reported as unset, so through this function the scan learns of no
    // place but the temporary directory. home is a copy, so the closure does not depend on this
    // object.
    return usage::UsageHistorySystem{.env = [home = dir_.path().string()](std::string_view name) -> std::optional<std::string> {
                                       if (name == "HOME") return home;
                                       return std::nullopt;
                                     },
                                     .now_ms = [] { return kNow; }};
  }

 private:
  test_support::TempDir dir_{"orvo-bench-usage"};
  std::vector<fs::path> paths_;
  std::size_t bytes_ = 0;
};

const GeneratedLogs& logs() {
  static const GeneratedLogs generated;
  return generated;
}

const usage::ModelRateTable kRates{.rates = {{"claude-sonnet-4-5", {3e-6, 15e-6, 3e-7, 3.75e-6}},
                                             {"gpt-5-codex", {1.25e-6, 1e-5, 1.25e-7, 1.25e-6}}},
                                   .source = usage::PricingSource::cached};

void ColdScan(benchmark::State& state) {
  const auto& generated = logs();
  std::uint64_t records = 0;
  for (auto _ : state) {
    // Declared inside the loop so that a round finds nothing cached by the one before.
    usage::UsageLogCache cache;
    auto history = usage::scan_usage_history(cache, kRates, protocol::usage_range::TrailingDays{30}, {},
                                             generated.system());
    records = history.records;
    benchmark::DoNotOptimize(history);
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * generated.bytes());
}

void BarePass(benchmark::State& state) {
  const auto& generated = logs();
  // One parser serves the whole run, so its buffers are reused. An element is valid only until the
  // next parse, which is enough for counting.
  simdjson::dom::parser parser;
  std::uint64_t parsed = 0;
  for (auto _ : state) {
    parsed = 0;
    for (const auto& path : generated.paths()) {
      const auto text = platform::read_file(path);
      if (!text) state.SkipWithError("read failed");
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // A last line without a newline takes the whole rest, which leaves it empty and ends the
        // loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The quotes are part of the search strings, so the key total_token_usage does not match
        // "usage". In the generated files one line in six gets through, and the two header lines
        // of a Codex file.
        if (line.find("\"usage\"") == std::string_view::npos && line.find("\"token_count\"") == std::string_view::npos &&
            line.find("\"turn_context\"") == std::string_view::npos &&
            line.find("\"session_meta\"") == std::string_view::npos) {
          continue;
        }
        simdjson::dom::element element;
        if (parser.parse(line.data(), line.size()).get(element) == simdjson::SUCCESS) ++parsed;
      }
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["lines"] = static_cast<double>(parsed);
  state.SetBytesProcessed(state.iterations() * generated.bytes());
}

void WarmScan(benchmark::State& state) {
  const auto& generated = logs();
  // The cache outlives the loop and is filled by the untimed call below. The byte figure at the
  // end is thus the size of the logs covered, not of data read again.
  usage::UsageLogCache cache;
  (void)usage::scan_usage_history(cache, kRates, protocol::usage_range::TrailingDays{30}, {}, generated.system());
  for (auto _ : state) {
    auto history = usage::scan_usage_history(cache, kRates, protocol::usage_range::TrailingDays{30}, {},
                                             generated.system());
    benchmark::DoNotOptimize(history);
  }
  state.SetBytesProcessed(state.iterations() * generated.bytes());
}

BENCHMARK(ColdScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BarePass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(WarmScan)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

// Measured on the shared 2-core CI machine under load (about 200 MB, 40,000
// usage lines): ColdScan 821 ms, BarePass 602 ms, WarmScan 81 ms. The cold
// scan runs at 0.73 of the bare simdjson pass (0.83 by CPU time: it also
// checks every line for UTF-8 and adds the records up); a warm scan takes a
// tenth of a cold one.
