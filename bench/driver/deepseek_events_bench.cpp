// A DeepSeek Harness event stream read over a loopback WebSocket, routed to
// a session's subscription, beside json::parse and routing of the same
// messages from memory. The stream mixes short deltas and large tool
// results.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "json/text_reader.hpp"
#include "providers/deepseek/stream.hpp"
#include "tests/support/loopback_listener.hpp"

namespace {

namespace ds = orvo::providers::deepseek;
namespace beast = boost::beast;
namespace net = boost::asio;

constexpr int kEvents = 100'000;
constexpr int kToolResultEvery = 1000;

const std::vector<std::string>& messages() {
  static const std::vector<std::string> all = [] {
    const std::string delta =
        R"({"type":"server-event","payload":{"sessionId":"s","seq":1,"type":"assistant/delta","text":"Reading the file now, one moment."}})";
    std::string output;
    while (output.size() < 50 * 1024) output += "line of tool output with some text \\u00e9 and \\\"quotes\\\"\\n";
    const std::string tool =
        R"({"type":"server-event","payload":{"sessionId":"s","seq":2,"type":"tool/result","output":")" + output +
        R"("}})";
    std::vector<std::string> out;
    for (int i = 0; i < kEvents; ++i) out.push_back(i % kToolResultEvery == kToolResultEvery - 1 ? tool : delta);
    return out;
  }();
  return all;
}

std::int64_t total_bytes() {
  std::int64_t n = 0;
  for (const auto& m : messages()) n += static_cast<std::int64_t>(m.size());
  return n;
}

// Every message as one unmasked text frame, as a server sends it.
const std::string& frames() {
  static const std::string all = [] {
    std::string out;
    for (const auto& m : messages()) {
      out.push_back(static_cast<char>(0x81));
      if (m.size() < 126) {
        out.push_back(static_cast<char>(m.size()));
      } else if (m.size() < 65536) {
        out.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((m.size() >> shift) & 0xff));
      } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((m.size() >> shift) & 0xff));
      }
      out += m;
    }
    return out;
  }();
  return all;
}

// Plays `dsh web`: accepts the upgrade of the mux stream, sends every
// message, then waits for the client to go. The frames are written in
// large pieces, as a pipe's writer writes, so that the server's own cost
// per message stays out of the reader's time.
void serve(int listener) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.assign(net::ip::tcp::v4(), ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  beast::websocket::stream<net::ip::tcp::socket> ws(std::move(socket));
  ws.accept();
  std::string_view rest = frames();
  while (!rest.empty()) {
    const auto sent = ::send(ws.next_layer().native_handle(), rest.data(), std::min<std::size_t>(rest.size(), 64 * 1024),
                             MSG_NOSIGNAL);
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  beast::flat_buffer ignored;
  beast::error_code ec;
  while (!ec) ws.read(ignored, ec);
}

void BM_ReadDeepSeekEventStream(benchmark::State& state) {
  std::size_t received = 0;
  (void)frames();  // built before the clock starts
  for (auto _ : state) {
    auto [listener, port] = orvo::test_support::listen_on_loopback();
    std::thread server([fd = listener.get()] { serve(fd); });
    auto router = std::make_shared<ds::DeepSeekEventRouter>();
    auto registry = std::make_shared<ds::DeepSeekStreamRegistry>();
    auto subscription = ds::subscribe_deepseek_events(router, "s");
    (void)ds::start_deepseek_event_thread("mux", "/api/events.mux", router, registry, port);
    for (int i = 0; i < kEvents; ++i)
      if (subscription.events().recv()) ++received;
    ds::close_deepseek_streams(*registry);
    server.join();
    while (registry->live_threads.load() != 0) std::this_thread::yield();
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ReadDeepSeekEventStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAndRouteSameMessagesInMemory(benchmark::State& state) {
  std::size_t received = 0;
  (void)messages();
  for (auto _ : state) {
    auto router = std::make_shared<ds::DeepSeekEventRouter>();
    auto subscription = ds::subscribe_deepseek_events(router, "s");
    for (const auto& m : messages())
      if (auto value = orvo::json::parse(m)) ds::route_deepseek_event(*router, std::move(*value));
    while (subscription.events().try_recv()) ++received;
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParseAndRouteSameMessagesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, each message taken as soon as it is routed, as the reader's
// subscriber takes them: nothing piles up in the channel.
void BM_ParseAndRouteSameMessagesTakenAsTheyCome(benchmark::State& state) {
  std::size_t received = 0;
  (void)messages();
  for (auto _ : state) {
    auto router = std::make_shared<ds::DeepSeekEventRouter>();
    auto subscription = ds::subscribe_deepseek_events(router, "s");
    for (const auto& m : messages()) {
      if (auto value = orvo::json::parse(m)) ds::route_deepseek_event(*router, std::move(*value));
      while (subscription.events().try_recv()) ++received;
    }
  }
  benchmark::DoNotOptimize(received);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_ParseAndRouteSameMessagesTakenAsTheyCome)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
