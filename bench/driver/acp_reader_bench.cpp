// The ACP connection reading an agent's output over a pipe fed by a writer
// thread (line splitting, parsing, telling messages apart and dispatching
// to the handlers), beside json::parse of the same lines from memory, and
// translating them, beside the same translation from memory. The
// stream mixes what an agent writes most during a turn: short message
// chunks and now and then a large tool result.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "providers/acp/connection.hpp"
#include "providers/acp/launch.hpp"
#include "providers/acp/update.hpp"

namespace {

constexpr int kLines = 200'000;
constexpr int kToolResultEvery = 1000;  // one 50 KiB result per thousand chunks

const std::string& stream() {
  static const std::string text = agent_line_stream(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"3f1c2b7a9d","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Reading the file now, one moment."}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"3f1c2b7a9d","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","content":[{"type":"content","content":{"type":"text","text":")",
      R"("}}]}}})", kLines, kToolResultEvery);
  return text;
}

void BM_AcpConnectionReadsOverPipe(benchmark::State& state) {
  const auto& text = stream();
  std::size_t notices = 0;
  run_over_pipe(state, text, [&](int fd) {
    orvo::providers::acp::RpcHandlers handlers;
    handlers.notifications.push_back([&](orvo::providers::acp::RpcNotification& notification) {
      notices += notification.params.is_object();
      return true;
    });
    orvo::providers::acp::AcpConnection connection(
        orvo::platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), orvo::platform::UniqueFd(fd),
        std::move(handlers));
    (void)connection.run([] {}, [] {});
  });
  benchmark::DoNotOptimize(notices);
}
BENCHMARK(BM_AcpConnectionReadsOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// Handlers that translate every update into its event and send it at once.
orvo::providers::acp::RpcHandlers translating_handlers(orvo::providers::acp::AcpUpdateState& update_state,
                                                      orvo::protocol::RuntimeEventSender events) {
  orvo::providers::acp::RpcHandlers handlers;
  handlers.notifications.push_back([&update_state, events = std::move(events)](orvo::providers::acp::RpcNotification& notification) {
    orvo::providers::acp::handle_acp_session_update(notification.params, update_state, events,
                                                     orvo::protocol::ProviderKind::cursor);
    return true;
  });
  return handlers;
}

// The same, with every update translated into its event by the handlers a
// task's connection has, and the events taken as the daemon's events
// thread takes them.
void BM_AcpConnectionTranslatesOverPipe(benchmark::State& state) {
  using namespace orvo::providers::acp;
  const auto& text = stream();
  const auto services = std::make_shared<const AcpServices>(default_acp_services());
  std::size_t events = 0;
  run_over_pipe(state, text, [&](int fd) {
    auto [sender, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    std::thread consumer([&events, receiver = std::move(receiver)]() mutable {
      events += receive_as_events_thread(receiver);
    });
    {
      AcpClient client{.events = std::move(sender), .kind = orvo::protocol::ProviderKind::cursor};
      AcpConnection connection(orvo::platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
                               orvo::platform::UniqueFd(fd), acp_handlers(client, services));
      (void)connection.run([] {}, [] {});
    }
    consumer.join();
  });
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_AcpConnectionTranslatesOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The connection's own work without the pipe and the other threads: each
// line dispatched and translated, the events taken off the channel as they
// come. The translating reader is measured against this.
void BM_TranslateLinesInMemory(benchmark::State& state) {
  const auto& text = stream();
  std::size_t events = 0;
  for (auto _ : state) {
    auto [sender, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    orvo::providers::acp::AcpUpdateState update_state;
    orvo::providers::acp::AcpConnection connection(
        orvo::platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), orvo::platform::UniqueFd(),
        translating_handlers(update_state, std::move(sender)));
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      connection.dispatch_line(rest.substr(0, end));
      while (receiver.try_recv()) ++events;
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
