// The whole way of an agent's output to the app: lines written to the
// stdout pipe of an agent the real daemon launched (bench_stream_agent,
// standing in for Claude Code's stream-JSON mode), through the Claude Code
// driver's reader, the session's event processing in the core and the event
// hub, to one WebSocket client of the daemon. Beside it, in the same run, a
// bare relay of the same agent's bytes: one thread reads the pipe (64 KiB
// reads) and writes each read as one message to a loopback WebSocket with
// Boost.Beast, the least any relay of a pipe to a socket costs.
//
// Every line carries the CLOCK_MONOTONIC time of its write; the client
// notes when the line (its event frame, or the end of the line for the
// relay) arrives. Rows: 1,000 lines a second (latency: p50, p99, max) and
// flat out (throughput: the lines from the first write to the last
// arrival). Each row runs five times, in a shuffled order; the summary at
// the end gives the medians and the daemon's figures over the relay's. Run
// it pinned to two cores, e.g. `taskset -c 4,5 bench_agent_path`; the daemon
// and the agents inherit the pinning.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr std::uint64_t kPacedRate = 1000;
constexpr std::uint64_t kPacedLines = 2000;
constexpr std::uint64_t kFlatOutLines = 200000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_agent_path: %s\n", why.c_str());
  std::exit(1);
}

std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Outcome {
  double p50_us = 0, p99_us = 0, max_us = 0, lines_per_s = 0;
  // CPU time spent passing the lines on: the daemon's (all its threads),
  // or the relay thread's.
  double cpu_ms = 0;
};

// User and system time of a process so far, in milliseconds.
double process_cpu_ms(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return 0;
  char text[1024] = {};
  const auto n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  // The fields after the command name, which may hold spaces, start after
  // its closing parenthesis; utime and stime are the 12th and 13th of them.
  const char* p = std::strrchr(text, ')');
  if (!p || n == 0) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The write and arrival time of every line, from the "#<n>.<ns>;" marks
// in what the client receives.
class Arrivals {
 public:
  explicit Arrivals(std::uint64_t lines) : written_(lines + 1), arrived_(lines + 1) {}

  void scan(std::string_view text, std::uint64_t now) {
    for (auto at = text.find('#'); at != std::string_view::npos; at = text.find('#', at + 1)) {
      std::uint64_t line = 0, stamp = 0;
      auto p = at + 1;
      if (!number(text, p, line) || p >= text.size() || text[p] != '.') continue;
      ++p;
      if (!number(text, p, stamp) || p >= text.size() || text[p] != ';') continue;
      if (line == 0 || line >= arrived_.size() || arrived_[line] != 0) continue;
      written_[line] = stamp;
      arrived_[line] = now;
      ++seen_;
    }
  }
  bool complete() const { return seen_ + 1 == arrived_.size(); }

  Outcome outcome() const {
    std::vector<double> latencies;
    latencies.reserve(arrived_.size());
    for (std::size_t i = 1; i < arrived_.size(); ++i)
      latencies.push_back(static_cast<double>(arrived_[i] - written_[i]) / 1000.0);
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    Outcome outcome;
    outcome.p50_us = at(0.50);
    outcome.p99_us = at(0.99);
    outcome.max_us = latencies.back();
    const auto span = static_cast<double>(arrived_.back() - written_[1]) / 1e9;
    outcome.lines_per_s = static_cast<double>(arrived_.size() - 1) / span;
    return outcome;
  }

 private:
  static bool number(std::string_view text, std::size_t& p, std::uint64_t& value) {
    const auto start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') value = value * 10 + static_cast<unsigned>(text[p++] - '0');
    return p > start;
  }

  std::vector<std::uint64_t> written_, arrived_;
  std::size_t seen_ = 0;
};

// A blocking WebSocket client; a read that waits half a minute fails the
// run rather than hanging it.
class StreamClient {
 public:
  explicit StreamClient(std::uint16_t port, const std::string& host = "127.0.0.1") : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    net::connect(ws_.next_layer(), resolver.resolve(host, std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    timeval limit{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake(host, "/v1");
  }

  void send(std::string_view text) {
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()));
  }
  // The next message, valid until the next read; `at` is when it arrived.
  std::string_view read(std::uint64_t& at) {
    buffer_.clear();
    beast::error_code ec;
    ws_.read(buffer_, ec);
    if (ec) die("read: " + ec.message());
    at = now_ns();
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }
  void close() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

std::string user_line(std::uint64_t lines, std::uint64_t rate) {
  return "stream lines=" + std::to_string(lines) + " rate=" + std::to_string(rate);
}

// Every repetition's outcome per row; the summary gives medians.
std::map<std::pair<std::string, std::uint64_t>, std::vector<Outcome>> g_outcomes;
double g_line_bytes = 0;

void report(benchmark::State& state, const std::string& path, std::uint64_t rate, const Outcome& outcome) {
  state.counters["p50_us"] = outcome.p50_us;
  state.counters["p99_us"] = outcome.p99_us;
  state.counters["max_us"] = outcome.max_us;
  state.counters["lines_per_s"] = outcome.lines_per_s;
  state.counters["cpu_ms"] = outcome.cpu_ms;
  g_outcomes[{path, rate}].push_back(outcome);
}

// ------------------------------------------------------------ the daemon

// One daemon for the whole run, with its own home; each row starts a new
// session on it and closes it again.
struct Daemon {
  Daemon() : process(home, options(home)) {
    auto line = process.wait_ready();
    if (!line) die("the daemon did not start: " + process.err().text());
    ready = *line;
    client = std::make_unique<StreamClient>(ready.port, ready.host);
    client->send(orvo::e2e::hello_json());
    std::uint64_t at = 0;
    if (client->read(at).find(R"("type":"hello")") == std::string_view::npos) die("the daemon refused the hello");
  }
  ~Daemon() { client->close(); }

  static orvo::e2e::DaemonOptions options(const orvo::e2e::TempHome& home) {
    std::filesystem::create_directories(home.root() / "claude");
    return {.env = {"CLAUDE_CONFIG_DIR=" + (home.root() / "claude").string()}};
  }

  std::string send(const std::string& session, const std::string& runtime, const std::string& command) {
    auto id = orvo::e2e::new_uuid();
    client->send(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + session + R"(","runtimeId":")" +
                 runtime + R"(","command":)" + command + "}");
    return id;
  }
  // Reads until the answer to `id`; a failed request ends the run.
  void answer(const std::string& id) {
    while (true) {
      std::uint64_t at = 0;
      auto text = client->read(at);
      if (text.find(id) == std::string_view::npos) continue;
      if (text.find(R"("error":{)") != std::string_view::npos) die("request failed: " + std::string(text));
      return;
    }
  }

  orvo::e2e::TempHome home;
  orvo::e2e::DaemonProcess process;
  orvo::e2e::ReadyLine ready;
  std::unique_ptr<StreamClient> client;
};
std::unique_ptr<Daemon> g_daemon;

void BM_Daemon(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const auto lines = rate == 0 ? kFlatOutLines : kPacedLines;
  if (!g_daemon) g_daemon = std::make_unique<Daemon>();
  auto& daemon = *g_daemon;
  for (auto _ : state) {
    const auto session = orvo::e2e::new_uuid(), runtime = orvo::e2e::new_uuid();
    daemon.answer(daemon.send(session, runtime,
                              R"({"type":"start","options":{"provider":"claude","binary":")" ORVO_STREAM_AGENT
                              R"(","cwd":")" + daemon.home.root().string() +
                                  R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})"));
    Arrivals arrivals(lines);
    const auto cpu_before = process_cpu_ms(daemon.process.pid());
    const auto prompt =
        daemon.send(session, runtime, R"({"type":"prompt","prompt":")" + user_line(lines, rate) + R"("})");
    std::uint64_t messages = 0;
    while (!arrivals.complete()) {
      std::uint64_t at = 0;
      auto text = daemon.client->read(at);
      ++messages;
      arrivals.scan(text, at);
      if (text.find(prompt) != std::string_view::npos && text.find(R"("error":{)") != std::string_view::npos)
        die("prompt failed: " + std::string(text));
    }
    auto outcome = arrivals.outcome();
    outcome.cpu_ms = process_cpu_ms(daemon.process.pid()) - cpu_before;
    daemon.answer(daemon.send(session, runtime, R"({"type":"closeSession"})"));
    state.counters["messages"] = static_cast<double>(messages);
    report(state, "daemon", rate, outcome);
  }
}

// ------------------------------------------------------------- the relay

// The agent as a child with its standard input and output on pipes.
struct Agent {
  Agent() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char program[] = ORVO_STREAM_AGENT;
    char* argv[] = {program, nullptr};
    if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) die("cannot start the agent");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~Agent() {
    if (input >= 0) ::close(input);
    ::close(output);
    ::waitpid(pid, nullptr, 0);
  }
  void end_input() {
    ::close(input);
    input = -1;
  }

  pid_t pid = -1;
  int input = -1, output = -1;
};

void BM_Relay(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const auto lines = rate == 0 ? kFlatOutLines : kPacedLines;
  for (auto _ : state) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    websocket::stream<tcp::socket> server(ioc);
    std::thread accepting([&] {
      acceptor.accept(server.next_layer());
      // Each read leaves at once instead of waiting for the last one's
      // acknowledgement.
      server.next_layer().set_option(tcp::no_delay(true));
      server.accept();
      server.text(true);
    });
    StreamClient client(acceptor.local_endpoint().port());
    accepting.join();

    Agent agent;
    std::uint64_t relayed = 0;
    double relay_cpu_ms = 0;
    std::thread relay([&] {
      const auto cpu_before = thread_cpu_ms();
      std::vector<char> buffer(64 * 1024);
      while (true) {
        auto n = ::read(agent.output, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        relayed += static_cast<std::uint64_t>(n);
        server.write(net::buffer(buffer.data(), static_cast<std::size_t>(n)));
      }
      relay_cpu_ms = thread_cpu_ms() - cpu_before;
    });
    const auto user = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" +
                      user_line(lines, rate) + "\"}]}}\n";
    if (::write(agent.input, user.data(), user.size()) != static_cast<ssize_t>(user.size())) die("write to the agent");

    // A line has arrived with its line feed; a read may end inside one.
    Arrivals arrivals(lines);
    std::string carry;
    std::uint64_t messages = 0;
    while (!arrivals.complete()) {
      std::uint64_t at = 0;
      auto text = client.read(at);
      ++messages;
      const auto end = text.rfind('\n');
      if (end == std::string_view::npos) {
        carry.append(text);
        continue;
      }
      if (carry.empty()) {
        arrivals.scan(text.substr(0, end), at);
      } else {
        carry.append(text.substr(0, end));
        arrivals.scan(carry, at);
        carry.clear();
      }
      carry.assign(text.substr(end + 1));
    }
    agent.end_input();
    relay.join();
    client.close();
    g_line_bytes = static_cast<double>(relayed) / static_cast<double>(lines);
    auto outcome = arrivals.outcome();
    outcome.cpu_ms = relay_cpu_ms;
    state.counters["messages"] = static_cast<double>(messages);
    report(state, "relay", rate, outcome);
  }
}

void row(benchmark::internal::Benchmark* b, long rate) {
  b->ArgName("lines_per_s")->Arg(rate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Daemon)->Apply([](auto* b) { row(b, kPacedRate); });
BENCHMARK(BM_Relay)->Apply([](auto* b) { row(b, kPacedRate); });
BENCHMARK(BM_Daemon)->Apply([](auto* b) { row(b, 0); });
BENCHMARK(BM_Relay)->Apply([](auto* b) { row(b, 0); });

Outcome median(std::vector<Outcome> runs) {
  auto middle = [&](double Outcome::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Outcome::p50_us), middle(&Outcome::p99_us), middle(&Outcome::max_us), middle(&Outcome::lines_per_s),
          middle(&Outcome::cpu_ms)};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // On a shared machine one run of a row says little: five of each, in a
  // shuffled order, unless the command line says otherwise (later flags
  // win).
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions);
  args.push_back(interleaving);
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_daemon.reset();

  auto find = [](const char* path, std::uint64_t rate) -> std::optional<Outcome> {
    auto it = g_outcomes.find({path, rate});
    if (it == g_outcomes.end()) return std::nullopt;
    return median(it->second);
  };
  std::printf("\nmedians of the repetitions; lines of %.0f bytes; latency from a line's write to its arrival;\n"
              "CPU: all of the daemon's threads, or the relay's one thread, while the lines passed\n",
              g_line_bytes);
  if (auto ours = find("daemon", kPacedRate), theirs = find("relay", kPacedRate); ours && theirs) {
    std::printf("%llu lines/s      p50 us   p99 us   max us   CPU ms\n", static_cast<unsigned long long>(kPacedRate));
    std::printf("  daemon      %8.0f %8.0f %8.0f %8.0f\n", ours->p50_us, ours->p99_us, ours->max_us, ours->cpu_ms);
    std::printf("  bare relay  %8.0f %8.0f %8.0f %8.0f\n", theirs->p50_us, theirs->p99_us, theirs->max_us,
                theirs->cpu_ms);
    std::printf("  daemon p99 / relay p99: %.2f (aim: at most 2)\n", ours->p99_us / theirs->p99_us);
  }
  if (auto ours = find("daemon", 0), theirs = find("relay", 0); ours && theirs) {
    std::printf("flat out        lines/s     MB/s   p50 us   p99 us   CPU ms\n");
    std::printf("  daemon      %9.0f %8.1f %8.0f %8.0f %8.0f\n", ours->lines_per_s,
                ours->lines_per_s * g_line_bytes / 1e6, ours->p50_us, ours->p99_us, ours->cpu_ms);
    std::printf("  bare relay  %9.0f %8.1f %8.0f %8.0f %8.0f\n", theirs->lines_per_s,
                theirs->lines_per_s * g_line_bytes / 1e6, theirs->p50_us, theirs->p99_us, theirs->cpu_ms);
    std::printf("  daemon / relay throughput: %.2f (aim: at least 0.5)\n", ours->lines_per_s / theirs->lines_per_s);
  }
  benchmark::Shutdown();
  return 0;
}
