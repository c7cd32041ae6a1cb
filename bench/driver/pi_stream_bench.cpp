// The Pi event reader over a pipe fed by a writer thread, turning each line
// into the task's events, beside json::parse of the same lines from memory.
// The stream mixes what Pi writes most: short text deltas, and now and then
// a tool run whose result is large.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "json/text_reader.hpp"
#include "providers/pi/reader.hpp"

namespace {

constexpr int kLines = 200'000;
constexpr int kToolEvery = 1000;  // one tool run with a 50 KiB result per thousand deltas

const std::string& stream() {
  static const std::string text = [] {
    const std::string delta =
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"Reading the file now, one moment."}})";
    const std::string payload = tool_output_payload();
    const std::string start =
        R"({"type":"tool_execution_start","toolCallId":"call_1","toolName":"bash","args":{"command":"cat notes.txt"}})";
    const std::string end = R"({"type":"tool_execution_end","toolCallId":"call_1","toolName":"bash","result":{"content":[{"type":"text","text":")" +
                            payload + R"("}]},"isError":false})";
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      if (i % kToolEvery == kToolEvery - 1) {
        out += start + "\n" + end + "\n";
        continue;
      }
      out += delta;
      out.push_back('\n');
    }
    return out;
  }();
  return text;
}

void BM_ReadPiEventsOverPipe(benchmark::State& state) {
  using namespace orvo::providers::pi;
  const auto& text = stream();
  std::size_t events = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::thread writer([&, fd = fds[1]] {
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t wrote = ::write(fd, rest.data(), rest.size());
        if (wrote <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
      }
      ::close(fd);
    });
    auto [event_sender, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    std::thread reader([fd = fds[0], context = PiReaderContext{PiVariant{}, std::make_shared<PiInput>(),
                                                               std::move(event_sender),
                                                               std::make_shared<PiPendingRequests>()}]() mutable {
      read_pi_events(std::move(context), orvo::platform::UniqueFd(fd));
    });
    events += receive_as_events_thread(event_receiver);
    reader.join();
    writer.join();
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPiEventsOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own work without the pipe and the second thread: each line
// read and translated, the events taken off the channel as they come.
void BM_TranslateLinesInMemory(benchmark::State& state) {
  using namespace orvo::providers::pi;
  run_in_memory(state, stream(), [](std::string_view text) {
    auto [event_sender, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    const PiReaderContext context{PiVariant{}, std::make_shared<PiInput>(), std::move(event_sender),
                                  std::make_shared<PiPendingRequests>()};
    PiReaderState reader;
    return read_lines_in_memory(text, event_receiver,
                                [&](std::string_view line) { read_pi_line(line, context, reader); });
  });
}
BENCHMARK(BM_TranslateLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
