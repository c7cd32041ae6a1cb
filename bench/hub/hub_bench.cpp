// Events per second from one emitting session to 1, 8 and 32 WebSocket
// clients on loopback, with the latency from emission to arrival at each
// client, through the daemon's real server (test handler in place of the
// daemon core) and, in the same run, through a plain Boost.Beast server that
// writes each event to every socket from one thread. The second argument is
// the gap between emissions in microseconds: 0 runs flat out (throughput;
// the latencies then include the queueing of a saturated pipeline), a gap
// shows the latency of a pipeline that keeps up.

#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/server_message.hpp"
#include "platform/signals.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/test_handler.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFlatOutEvents = 20000;
constexpr std::size_t kPacedEvents = 2000;
constexpr std::string_view kToken = "bench-token";

// A blocking WebSocket client that notes when each event arrives.
class BenchClient {
 public:
  explicit BenchClient(std::uint16_t port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/v1");
  }

  void send(std::string_view text) {
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()));
  }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Reads until event `total` has arrived; other messages are skipped.
  void read_events(std::size_t total) {
    arrivals_.assign(total + 1, Clock::time_point{});
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      ws_.read(buffer);
      auto now = Clock::now();
      auto data = buffer.data();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      auto at = text.find("\"sequence\":");
      if (at == std::string_view::npos) continue;
      std::size_t sequence = std::strtoull(text.data() + at + 11, nullptr, 10);
      if (sequence <= total) arrivals_[sequence] = now;
      if (sequence == total) return;
    }
  }
  const std::vector<Clock::time_point>& arrivals() const { return arrivals_; }

  void close() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::vector<Clock::time_point> arrivals_;
};

struct Outcome {
  double events_per_second = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};
// Every repetition's outcome; the summary gives the median of each figure.
std::map<std::pair<std::string, int>, std::vector<Outcome>> g_outcomes, g_paced;

Outcome median(std::vector<Outcome> runs) {
  auto middle = [&](double Outcome::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Outcome::events_per_second), middle(&Outcome::p50_us), middle(&Outcome::p99_us),
          middle(&Outcome::max_us)};
}

// Runs the readers while `emit` sends the events, `gap` apart, noting when
// each was emitted; then sums the figures up.
template <class Emit>
Outcome measure(std::vector<std::unique_ptr<BenchClient>>& clients, std::chrono::microseconds gap, Emit emit) {
  const std::size_t events = gap.count() == 0 ? kFlatOutEvents : kPacedEvents;
  std::vector<std::thread> readers;
  for (auto& client : clients) readers.emplace_back([&client, events] { client->read_events(events); });
  std::vector<Clock::time_point> emitted(events + 1);
  const auto begin = Clock::now();
  for (std::size_t i = 1; i <= events; ++i) {
    // Sleeps to the next emission rather than spinning: a spinning emitter
    // holds a core that, in the plain form, is also the writing thread (it
    // writes from there), while the daemon's threads would have to share
    // what is left with the readers.
    std::this_thread::sleep_until(begin + gap * static_cast<long>(i - 1));
    emitted[i] = Clock::now();
    emit(i);
  }
  for (auto& reader : readers) reader.join();

  Clock::time_point last = emitted[1];
  std::vector<double> latencies;
  latencies.reserve(events * clients.size());
  for (auto& client : clients) {
    for (std::size_t i = 1; i <= events; ++i) {
      latencies.push_back(std::chrono::duration<double, std::micro>(client->arrivals()[i] - emitted[i]).count());
      last = std::max(last, client->arrivals()[i]);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  Outcome outcome;
  outcome.events_per_second = events / std::chrono::duration<double>(last - emitted[1]).count();
  outcome.p50_us = at(0.50);
  outcome.p99_us = at(0.99);
  outcome.max_us = latencies.back();
  return outcome;
}

void report(benchmark::State& state, const std::string& name, const Outcome& outcome) {
  state.counters["events_per_s"] = outcome.events_per_second;
  state.counters["p50_us"] = outcome.p50_us;
  state.counters["p99_us"] = outcome.p99_us;
  state.counters["max_us"] = outcome.max_us;
  (state.range(1) == 0 ? g_outcomes : g_paced)[{name, static_cast<int>(state.range(0))}].push_back(outcome);
}

std::string event_text(const orvo::Uuid& session, const orvo::Uuid& runtime, const orvo::Uuid& epoch,
                       std::size_t sequence) {
  orvo::daemon::EventMessage event{session, runtime, epoch, sequence, "textDelta", std::to_string(sequence)};
  return *orvo::daemon::serialize_server_message(event);
}

void BM_DaemonBroadcast(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto handler = std::make_shared<orvo::testing::TestHandler>(orvo::testing::TestHandler::Options{.journal = false});
    orvo::testing::InProcessServer server(handler, std::string(kToken));
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
      auto client = std::make_unique<BenchClient>(server.port());
      client->send(R"({"type":"hello","protocolVersion":4,"token":")" + std::string(kToken) + R"(","clientId":")" +
                   orvo::Uuid::new_v4().to_string() + R"("})");
      client->read();
      // Answered only once the connection is registered in the hub.
      client->send(R"({"type":"request","requestId":")" + orvo::Uuid::new_v4().to_string() + R"(","sessionId":")" +
                   orvo::Uuid::new_v4().to_string() + R"(","runtimeId":")" + orvo::Uuid::new_v4().to_string() +
                   R"(","command":{"type":"loadComposerDrafts"}})");
      client->read();
      clients.push_back(std::move(client));
    }
    const auto session = orvo::Uuid::new_v4();
    clients[0]->send(R"({"type":"request","requestId":")" + orvo::Uuid::new_v4().to_string() + R"(","sessionId":")" +
                     session.to_string() + R"(","runtimeId":")" + orvo::Uuid::new_v4().to_string() +
                     R"(","command":{"type":"start","options":{"provider":"codex","binary":"/b","cwd":"/w",)"
                     R"("mode":"auto","interactionMode":"build","computerUseEnabled":false}}})");
    clients[0]->read();
    auto outcome = measure(clients, std::chrono::microseconds(state.range(1)),
                           [&](std::size_t) { handler->emit(session, 1); });
    for (auto& client : clients) client->close();
    report(state, "daemon", outcome);
  }
}

// The plain form: one thread writes each event to every socket in turn.
void BM_PlainBeastBroadcast(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> connections;
    std::thread accepting([&] {
      for (std::size_t i = 0; i < count; ++i) {
        tcp::socket socket(ioc);
        acceptor.accept(socket);
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
        ws->accept();
        ws->text(true);
        connections.push_back(std::move(ws));
      }
    });
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (std::size_t i = 0; i < count; ++i) clients.push_back(std::make_unique<BenchClient>(port));
    accepting.join();

    const auto session = orvo::Uuid::new_v4(), runtime = orvo::Uuid::new_v4(), epoch = orvo::Uuid::new_v4();
    auto outcome = measure(clients, std::chrono::microseconds(state.range(1)), [&](std::size_t sequence) {
      auto text = event_text(session, runtime, epoch, sequence);
      for (auto& ws : connections) ws->write(net::buffer(text));
    });
    for (auto& client : clients) client->close();
    report(state, "plain", outcome);
  }
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "gap_us"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (long gap : {0, 500}) {
    for (long clients : {1, 8, 32}) b->Args({clients, gap});
  }
}
BENCHMARK(BM_DaemonBroadcast)->Apply(cases);
BENCHMARK(BM_PlainBeastBroadcast)->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  orvo::platform::ignore_sigpipe();
  // Paced emissions wake on time, not up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nmedians of the repetitions\n");
  std::printf("flat out: clients  daemon events/s  plain Beast events/s  daemon/plain\n");
  for (int clients : {1, 8, 32}) {
    auto daemon = g_outcomes.find({"daemon", clients});
    auto plain = g_outcomes.find({"plain", clients});
    if (daemon == g_outcomes.end() || plain == g_outcomes.end()) continue;
    const auto ours = median(daemon->second), theirs = median(plain->second);
    std::printf("%17d  %15.0f  %20.0f  %12.2f\n", clients, ours.events_per_second, theirs.events_per_second,
                ours.events_per_second / theirs.events_per_second);
  }
  std::printf("\npaced: clients  daemon p50/p99 us  plain Beast p50/p99 us  daemon/plain p99\n");
  for (int clients : {1, 8, 32}) {
    auto daemon = g_paced.find({"daemon", clients});
    auto plain = g_paced.find({"plain", clients});
    if (daemon == g_paced.end() || plain == g_paced.end()) continue;
    const auto ours = median(daemon->second), theirs = median(plain->second);
    std::printf("%14d  %8.0f/%8.0f  %11.0f/%8.0f  %16.2f\n", clients, ours.p50_us, ours.p99_us, theirs.p50_us,
                theirs.p99_us, ours.p99_us / theirs.p99_us);
  }
  benchmark::Shutdown();
  return 0;
}
