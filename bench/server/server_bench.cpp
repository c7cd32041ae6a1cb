// Connect + upgrade + hello, and the request round trip, through the
// daemon's real server (test handler in place of the daemon core) beside a
// plain Boost.Beast echo server in this program, in the same run; and the
// voluntary context switches of the server's threads while idle, without
// clients and with ten idle clients.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

#include "base/uuid.hpp"
#include "platform/signals.hpp"
#include "tests/support/in_process_server.hpp"
#include "tests/support/test_handler.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token";
constexpr std::size_t kConnects = 500;
constexpr std::size_t kRoundTrips = 5000;

// Spliced together without JSON escaping, which holds as long as the token has no quote or
// backslash in it. The client id is new on each call, so connections do not share one.
std::string hello() {
  return R"({"type":"hello","protocolVersion":4,"token":")" + std::string(kToken) + R"(","clientId":")" +
         orvo::Uuid::new_v4().to_string() + R"("})";
}

std::string request(const std::string& id) {
  return R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + orvo::Uuid::new_v4().to_string() +
         R"(","runtimeId":")" + orvo::Uuid::new_v4().to_string() + R"(","command":{"type":"loadComposerDrafts"}})";
}

// A blocking client: the constructor returns once the upgrade is done, and each read waits for one
// whole message. Nothing runs ioc_, since the synchronous calls do their work on the calling
// thread. Failures throw, except in close.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // Without this the kernel may hold back a small write until earlier data is acknowledged, and
    // that delay would show up in the samples. The echo server sets it on its side too.
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1", "/v1");
    ws_.text(true);
  }
  void send(std::string_view text) { ws_.write(net::buffer(text.data(), text.size())); }
  std::string read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // Takes an error code so that a connection the server has already dropped does not throw here.
  // The close also ends the echo server's read, and with it that connection's thread.
  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// The baseline: a thread per connection that echoes every message.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which is read back before the thread starts. The
  // thread starts in the body, when the members it uses, stopping_ and connections_ among them,
  // already exist.
  EchoServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket socket(ioc_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        // The destructor's last connection arrives as an ordinary accept; the flag is what tells
        // it apart, and it gets no thread.
        if (ec || stopping_) return;
        connections_.emplace_back([socket = std::move(socket)]() mutable {
          // A client's close makes ws.read throw, which is how the loop normally ends. An
          // exception leaving the thread function would terminate the whole program.
          try {
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            ws.text(true);
            beast::flat_buffer buffer;
            while (true) {
              ws.read(buffer);
              ws.write(buffer.data());
              // Reads append to the buffer: without the clear, the second echo would carry the
              // first message as well.
              buffer.clear();
            }
          } catch (...) {
          }
        });
      }
    });
  }
  ~EchoServer() {
    // A blocking accept does not notice a close from another thread: wake
    // it with one last connection.
    stopping_ = true;
    net::io_context ioc;
    tcp::socket poke(ioc);
    beast::error_code ignored;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
    // Each connection's stream belongs to ioc_: its thread must end (its
    // client has closed) before ioc_ goes.
    for (auto& connection : connections_) connection.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by thread_ until it is joined
};

struct Percentiles {
  double p50_us = 0, p99_us = 0;
};
// Every repetition's figures; the summary gives the median of each.
std::map<std::string, std::vector<Percentiles>> g_results;

// p50 and p99 are ranked separately, so the two may come from different runs. An even count takes
// the upper of the two middle values: of four runs, index 2, the third smallest. The list must not
// be empty; report adds a run whenever it creates an entry.
Percentiles median(const std::vector<Percentiles>& runs) {
  auto middle = [&](double Percentiles::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Percentiles::p50_us), middle(&Percentiles::p99_us)};
}

// Takes a copy to sort, and cuts the index instead of interpolating: for 500 samples p50 is 0.50 *
// 499 = 249.5, so index 249, and p99 is index 494, with five slower samples above it. An empty
// list would wrap size() - 1 around to a huge index, so callers pass at least one sample.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(benchmark::State& state, const std::string& name, const Percentiles& p) {
  state.counters["p50_us"] = p.p50_us;
  state.counters["p99_us"] = p.p99_us;
  g_results[name].push_back(p);
}

// Connects kConnects times, each through the upgrade and one message answered.
Percentiles connect_times(std::uint16_t port) {
  std::vector<double> samples;
  for (std::size_t i = 0; i < kConnects; ++i) {
    // Built before the clock starts, so making the UUID is not timed.
    const auto text = hello();
    const auto begin = Clock::now();
    Client client(port);
    client.send(text);
    client.read();
    // Sampled before the close, so the closing handshake stays out of the figure.
    samples.push_back(micros(Clock::now() - begin));
    client.close();
  }
  return percentiles(samples);
}

// Sends a request and waits for its answer, over and over on one client;
// the client has already had its hello answered where one is needed.
Percentiles round_trip_times(Client& client) {
  std::vector<double> samples;
  for (std::size_t i = 0; i < kRoundTrips; ++i) {
    const auto text = request(orvo::Uuid::new_v4().to_string());
    const auto begin = Clock::now();
    client.send(text);
    client.read();
    samples.push_back(micros(Clock::now() - begin));
  }
  client.close();
  return percentiles(samples);
}

// The server starts and stops inside the iteration, so the benchmark's own time covers that too;
// the figures to compare are the p50 and p99 counters.
void BM_DaemonConnect(benchmark::State& state) {
  for (auto _ : state) {
    orvo::testing::InProcessServer server(std::make_shared<orvo::testing::TestHandler>(orvo::testing::TestHandler::Options{.journal = false}), std::string(kToken));
    report(state, "daemon connect", connect_times(server.port()));
  }
}

void BM_EchoConnect(benchmark::State& state) {
  for (auto _ : state) {
    EchoServer server;
    report(state, "echo connect", connect_times(server.port()));
  }
}

void BM_DaemonRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    orvo::testing::InProcessServer server(std::make_shared<orvo::testing::TestHandler>(orvo::testing::TestHandler::Options{.journal = false}), std::string(kToken));
    Client client(server.port());
    client.send(hello());
    client.read();
    report(state, "daemon round trip", round_trip_times(client));
  }
}

void BM_EchoRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    EchoServer server;
    // Declared after the server so that it goes first: the server's destructor joins this
    // connection's thread.
    Client client(server.port());
    report(state, "echo round trip", round_trip_times(client));
  }
}

// Voluntary context switches of the whole process, exited threads (a
// retiring request worker) included; the main thread's own sleep adds one.
std::uint64_t process_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

// Keyed by client count; a repetition overwrites the earlier one, so the summary shows the last.
std::map<int, std::uint64_t> g_idle;

void BM_IdleSwitches(benchmark::State& state) {
  const auto clients_count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    orvo::testing::InProcessServer server(std::make_shared<orvo::testing::TestHandler>(orvo::testing::TestHandler::Options{.journal = false}), std::string(kToken));
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < clients_count; ++i) {
      auto client = std::make_unique<Client>(server.port());
      client->send(hello());
      client->read();
      client->send(request(orvo::Uuid::new_v4().to_string()));
      client->read();
      clients.push_back(std::move(client));
    }
    // Read after each client has had a hello and a request answered, so setup is not counted, and
    // read again before the closes.
    const auto before = process_switches();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const auto switches = process_switches() - before;
    state.counters["switches_in_10s"] = static_cast<double>(switches);
    g_idle[static_cast<int>(clients_count)] = switches;
    for (auto& client : clients) client->close();
  }
}

// One iteration, because the body takes its own hundreds or thousands of samples. Real time,
// because much of the work happens on server threads, which the main thread's CPU time leaves out.
BENCHMARK(BM_DaemonConnect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoConnect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DaemonRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleSwitches)->ArgName("clients")->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has gone raises SIGPIPE, which ends a process by default, so
  // this comes before any connection.
  orvo::platform::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Prints nothing when either side is absent, as when a filter leaves its benchmark out. A ratio
  // above 1 means the daemon was slower: 150 us against 100 us gives 1.50x.
  auto ratio = [](const char* what, const char* our_name, const char* their_name) {
    auto a = g_results.find(our_name), b = g_results.find(their_name);
    if (a == g_results.end() || b == g_results.end()) return;
    const auto ours = median(a->second), theirs = median(b->second);
    std::printf("%-12s p50 %8.1f us vs %8.1f us (%.2fx)   p99 %8.1f us vs %8.1f us (%.2fx)\n", what, ours.p50_us,
                theirs.p50_us, ours.p50_us / theirs.p50_us, ours.p99_us, theirs.p99_us, ours.p99_us / theirs.p99_us);
  };
  std::printf("\ndaemon vs plain Beast echo server, medians of the repetitions\n");
  ratio("connect", "daemon connect", "echo connect");
  ratio("round trip", "daemon round trip", "echo round trip");
  for (const auto& [clients, switches] : g_idle) {
    std::printf("idle, %2d clients: %llu voluntary context switches of the process in 10 s\n", clients,
                static_cast<unsigned long long>(switches));
  }
  benchmark::Shutdown();
  return 0;
}
