// The ACP connection reading an agent's output over a pipe fed by a writer
// thread (line splitting, parsing, telling messages apart and dispatching
// to the handlers), beside json::parse of the same lines from memory. The
// stream mixes what an agent writes most during a turn: short message
// chunks and now and then a large tool result.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/support/line_stream.hpp"
#include "providers/acp/connection.hpp"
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

// The same, with every update translated into its event, as a task sees it.
void BM_AcpConnectionTranslatesOverPipe(benchmark::State& state) {
  const auto& text = stream();
  run_over_pipe(state, text, [&](int fd) {
    auto [events, receiver] = orvo::channel<orvo::protocol::RuntimeEvent>();
    orvo::providers::acp::AcpUpdateState update_state;
    orvo::providers::acp::RpcHandlers handlers;
    handlers.notifications.push_back([&](orvo::providers::acp::RpcNotification& notification) {
      orvo::providers::acp::handle_acp_session_update(notification.params, update_state, events,
                                                       orvo::protocol::ProviderKind::cursor);
      return true;
    });
    orvo::providers::acp::AcpConnection connection(
        orvo::platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), orvo::platform::UniqueFd(fd),
        std::move(handlers));
    (void)connection.run([] {}, [] {});
    while (receiver.try_recv()) {
    }
  });
}
BENCHMARK(BM_AcpConnectionTranslatesOverPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseSameLinesInMemory(benchmark::State& state) { run_parse_in_memory(state, stream()); }
BENCHMARK(BM_ParseSameLinesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
