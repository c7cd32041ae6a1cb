// OpenCode's event-stream reader over a loopback connection, with chunked
// coding as opencode sends it, the session filter and the translation into
// runtime events, beside json::parse of the same "data:" lines from memory.
// The stream mixes short text deltas and large tool results.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/support/line_stream.hpp"
#include "json/text_reader.hpp"
#include "providers/opencode/events.hpp"
#include "tests/support/loopback_listener.hpp"

namespace {

namespace oc = orvo::providers::opencode;

constexpr int kEvents = 100'000;
constexpr int kToolResultEvery = 1000;
constexpr std::size_t kChunk = 16 * 1024;

// Each event is one "data: " line followed by a blank line. The text therefore ends in a newline,
// which the in-memory loops below rely on when they search for the end of a line.
const std::string& lines() {
  static const std::string text = [] {
    const std::string delta =
        R"({"type":"message.part.delta","properties":{"sessionID":"ses_a","messageID":"msg_1","partID":"prt_1","field":"text","delta":"Reading the file now, one moment."}})";
    // The doubled backslashes leave JSON escapes in the text, not real quotes or newlines. The
    // event stays on one line, and the parser has to unescape the output.
    std::string output;
    while (output.size() < 50 * 1024) output += "line of tool output with some text \\u00e9 and \\\"quotes\\\"\\n";
    const std::string tool =
        R"({"type":"message.part.updated","properties":{"sessionID":"ses_a","part":{"id":"prt_2","callID":"call_1","type":"tool","tool":"bash","state":{"status":"completed","input":{"command":"cat x"},"output":")" +
        output + R"("}}}})";
    std::string out;
    for (int i = 0; i < kEvents; ++i) {
      out += "data: ";
      // Picks the tool result for i = 999, 1999 and so on up to 99,999, which gives 100 large
      // events among 100,000.
      out += (i % kToolResultEvery == kToolResultEvery - 1) ? tool : delta;
      out += "\n\n";
    }
    return out;
  }();
  return text;
}

// The lines in chunked coding, one chunk each, the last one empty.
const std::vector<std::string>& chunked_lines() {
  static const std::vector<std::string> chunks = [] {
    std::vector<std::string> out;
    std::string_view rest = lines();
    char size[32];
    while (!rest.empty()) {
      // Pieces are cut by byte count, not at line ends, so an event can straddle two chunks and a
      // 50 KiB result spans several.
      const auto piece = rest.substr(0, kChunk);
      // snprintf fills the buffer and returns the length before the string constructor copies from
      // it. The size is in hex, as chunked coding wants: a full piece of 16,384 bytes gives 4000
      // and a line break.
      std::string chunk(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", piece.size())));
      chunk += piece;
      chunk += "\r\n";
      out.push_back(std::move(chunk));
      rest.remove_prefix(piece.size());
    }
    out.emplace_back("0\r\n\r\n");
    return out;
  }();
  return chunks;
}

// A send may take just part of the bytes, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process; the remainder is then dropped.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads one byte at a time so that nothing past the blank line is consumed. A closed connection or
// an error also ends the loop.
void read_head(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
}

// Plays opencode: the event stream on the first connection, an empty
// pending-permission list on the second, then the stream body, chunked.
void serve(int listener) {
  orvo::platform::UniqueFd events(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  read_head(events.get());
  send_all(events.get(), "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  {
    // The body is held back until this second connection has been accepted and answered, so the
    // client must ask for permissions before it waits for events. The inner scope closes this
    // connection before the streaming starts.
    orvo::platform::UniqueFd permissions(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    read_head(permissions.get());
    send_all(permissions.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
  }
  // Each chunk written whole, as a server writes it.
  for (const auto& chunk : chunked_lines()) send_all(events.get(), chunk);
}

// Makes new state objects on each call, so no iteration inherits anything from the one before. The
// values are matched to the fields by position.
oc::OpenCodeReaderShared reader_shared(orvo::protocol::RuntimeEventSender events, oc::OpenCodeCommandSender commands) {
  return {std::move(events), std::move(commands), std::make_shared<oc::OpenCodeModelState>(),
          std::make_shared<oc::OpenCodePermissionState>(), std::make_shared<oc::OpenCodeTurnFlag>(), false};
}

// The clock counts the CPU time of the calling thread alone, so both readings must be taken on the
// thread being measured. 1 s and 500,000,000 ns give 1500.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_ReadOpenCodeEventStream(benchmark::State& state) {
  std::size_t received = 0;
  double reader_cpu = 0;
  (void)chunked_lines();  // built before the clock starts
  for (auto _ : state) {
    auto [listener, port] = orvo::test_support::listen_on_loopback();
    // The thread borrows the descriptor; the listener keeps ownership and must outlive the join
    // below.
    std::thread server([fd = listener.get()] { serve(fd); });
    auto [events, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    auto [commands, command_receiver] = orvo::channel<oc::OpenCodeDriverCommand>();
    oc::OpenCodeReaderContext context{
        .shared = reader_shared(std::move(events), std::move(commands)),
        .session_id = "ses_a",
        .event_socket = std::make_shared<oc::OpenCodeEventSocket>(),
        .endpoint = {port, ""}};
    // The reader thread adds to reader_cpu without a lock. That holds because each reader is
    // joined before the next one starts and before the total is read.
    std::thread reader([context = std::move(context), &reader_cpu]() mutable {
      const auto start = thread_cpu_ms();
      oc::read_opencode_events(std::move(context));
      reader_cpu += thread_cpu_ms() - start;
    });
    received += receive_as_events_thread(event_receiver);
    reader.join();
    server.join();
  }
  benchmark::DoNotOptimize(received);
  // The reader thread's own CPU time, beside the wall time of the whole.
  state.counters["reader_cpu_ms"] = benchmark::Counter(reader_cpu, benchmark::Counter::kAvgIterations);
  // Counts the event lines without the chunk framing, so the rate compares directly with the
  // in-memory runs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
// Wall time is the measure because the work is spread over three threads, and the CPU time of the
// main thread would miss most of it.
BENCHMARK(BM_ReadOpenCodeEventStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own work without the connection: the same "data:" lines
// parsed, filtered and translated on one thread, the events taken as they
// come.
void BM_TranslateSameLinesInMemory(benchmark::State& state) {
  std::size_t received = 0;
  (void)lines();
  for (auto _ : state) {
    auto [events, event_receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    auto [commands, command_receiver] = orvo::channel<oc::OpenCodeDriverCommand>();
    const auto shared = reader_shared(std::move(events), std::move(commands));
    // Kept across all lines of one pass and made anew for the next, since translating an event may
    // depend on earlier ones.
    oc::OpenCodeTranslatorState translator;
    const std::string session = "ses_a";
    std::string_view rest = lines();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (auto event = oc::read_opencode_event_line(rest.substr(0, end));
          event && oc::event_for_session(*event, session))
        oc::translate_opencode_event(*event, shared, translator);
      // Emptying the channel after every line keeps events from piling up; a batch counts by its
      // size.
      if (auto taken = event_receiver.try_recv_batch()) received += taken->size();
      // Needs a newline to have been found: with npos, end + 1 would wrap to 0 and the loop would
      // never advance.
      rest.remove_prefix(end + 1);
    }
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_TranslateSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) {
  std::size_t values = 0;
  (void)lines();
  for (auto _ : state) {
    std::string_view rest = lines();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      // The prefix test skips the blank separator lines. Cutting five characters leaves the space
      // after the colon, which JSON accepts as leading whitespace.
      if (line.starts_with("data:"))
        if (auto value = orvo::json::parse(line.substr(5))) ++values;
      rest.remove_prefix(end + 1);
    }
  }
  benchmark::DoNotOptimize(values);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
