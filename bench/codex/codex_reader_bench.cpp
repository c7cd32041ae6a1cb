// The Codex reader thread's body over a pipe fed by a writer thread, beside
// the same lines parsed and translated from memory on one thread, and
// json::parse of them alone: the cost of the pipe, the line splitting, the
// UTF-8 check and handing the events to another thread on top of the
// reader's own work. The stream mixes what the app-server writes most during a
// turn: answer deltas with their notifications, and now and then a large
// finished command item.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "providers/codex/incoming.hpp"
#include "providers/codex/title.hpp"

namespace {

constexpr int kLines = 200'000;
constexpr int kItemEvery = 1000;  // one 50 KiB command item per thousand deltas

const std::string& stream() {
  static const std::string text = agent_line_stream(
      R"({"method":"item/agentMessage/delta","params":{"threadId":"01a27c21-b8d0-76f3-b4b7-280adb2f9484","turnId":"01a27c21-c33e-75b0-b1f1-a9631cc2b368","itemId":"msg_7195e68cfd1c4a44970b6973","delta":"Reading the file now, one moment. "},"emittedAtMs":1797378917312})",
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_1","command":"make test","cwd":"/w","status":"completed","aggregatedOutput":")",
      R"(","exitCode":0},"threadId":"01a27c21-b8d0-76f3-b4b7-280adb2f9484","turnId":"t"}})", kLines, kItemEvery);
  return text;
}

void BM_CodexReaderOverPipe(benchmark::State& state) {
  using namespace orvo;
  const auto& text = stream();
  std::size_t events = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = channel<providers::codex::CodexDriverCommand>();
    // The events are taken as the daemon's events thread takes them.
    std::thread consumer([&events, receiver = std::move(event_receiver)]() mutable {
      events += receive_as_events_thread(receiver);
    });
    providers::codex::read_codex_stdout(
        {std::move(event_sender), std::move(command_sender), std::make_shared<providers::codex::CodexShared>()},
        platform::UniqueFd(fd));
    consumer.join();
  });
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_CodexReaderOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The title child's reader: every line parsed and queued for the title
// exchange, which takes them as they come.
void BM_CodexTitleReaderOverPipe(benchmark::State& state) {
  using namespace orvo;
  const auto& text = stream();
  std::size_t values = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [sender, receiver] = channel<json::Value>();
    std::thread consumer([&values, receiver = std::move(receiver)]() mutable { values += receive_as_events_thread(receiver); });
    providers::codex::read_title_stdout(platform::UniqueFd(fd), std::move(sender));
    consumer.join();
  });
  benchmark::DoNotOptimize(values);
}
BENCHMARK(BM_CodexTitleReaderOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own work without the pipe and the other threads: each line
// parsed and translated as the reader does it, the events taken off the
// channel as they come. The reader is measured against this.
void BM_TranslateLinesInMemory(benchmark::State& state) {
  using namespace orvo;
  const auto& text = stream();
  std::size_t events = 0;
  for (auto _ : state) {
    auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = channel<providers::codex::CodexDriverCommand>();
    const providers::codex::CodexReaderContext context{std::move(event_sender), std::move(command_sender),
                                                       std::make_shared<providers::codex::CodexShared>()};
    providers::codex::CodexTurnTextState turn_text;
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto message = json::parse(rest.substr(0, end)))
        providers::codex::handle_codex_message(std::move(*message), context, turn_text);
      while (auto event = event_receiver.try_recv()) ++events;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TranslateLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
