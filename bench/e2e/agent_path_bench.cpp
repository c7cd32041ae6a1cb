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
// flat out (throughput: the lines over the time from the first write to
// the last arrival of each round). A row alternates rounds of the two paths
// after a warm-up round of each; the summary at the end gives the daemon's
// figures over the relay's. Run it pinned to two cores, e.g.
// `taskset -c 4,5 bench_agent_path`; the daemon and the agents inherit the
// pinning. On a busy machine, `--benchmark_repetitions=N` gives medians.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <utility>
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
// Each row alternates rounds of the two paths (daemon, relay, relay,
// daemon, ...), so that both meet the same load of a shared machine, and
// pools each path's lines over its rounds.
constexpr int kRounds = 10;
constexpr std::uint64_t kPacedRoundLines = 400;
constexpr std::uint64_t kFlatOutRoundLines = 30000;
// One round of each path before the measured ones, not counted.
constexpr std::uint64_t kWarmUpLines = 2000;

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
  // CPU time spent passing the lines on, per 1,000 lines: the daemon's (all
  // its threads), or the relay thread's.
  double cpu_ms = 0;
  // WebSocket messages per line.
  double messages = 0;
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

// CPU time of one thread of this process so far, in milliseconds.
double thread_cpu_ms(std::thread& thread) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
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

  std::uint64_t lines() const { return arrived_.size() - 1; }
  // Microseconds from each line's write to its arrival.
  void add_latencies(std::vector<double>& to) const {
    for (std::size_t i = 1; i < arrived_.size(); ++i)
      to.push_back(static_cast<double>(arrived_[i] - written_[i]) / 1e3);
  }
  // Seconds from the first line's write to the last line's arrival.
  double span() const { return static_cast<double>(arrived_.back() - written_[1]) / 1e9; }

 private:
  static bool number(std::string_view text, std::size_t& p, std::uint64_t& value) {
    const auto start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9')
      value = value * 10 + static_cast<unsigned>(text[p++] - '0');
    return p > start;
  }

  std::vector<std::uint64_t> written_, arrived_;
  std::size_t seen_ = 0;
};

// One path's rounds of a row, pooled.
class Pool {
 public:
  void add(const Arrivals& arrivals, double cpu_ms, std::uint64_t messages) {
    arrivals.add_latencies(latencies_);
    seconds_ += arrivals.span();
    lines_ += arrivals.lines();
    cpu_ms_ += cpu_ms;
    messages_ += messages;
  }
  Outcome outcome() {
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) {
      return latencies_[static_cast<std::size_t>(q * static_cast<double>(latencies_.size() - 1))];
    };
    const auto lines = static_cast<double>(lines_);
    return {at(0.50), at(0.99), latencies_.back(), lines / seconds_, cpu_ms_ * 1000.0 / lines,
            static_cast<double>(messages_) / lines};
  }

 private:
  std::vector<double> latencies_;
  double seconds_ = 0, cpu_ms_ = 0;
  std::uint64_t lines_ = 0, messages_ = 0;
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

std::string user_message(std::uint64_t lines, std::uint64_t rate) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" + user_line(lines, rate) +
         "\"}]}}\n";
}

// ------------------------------------------------------------ the daemon

// One daemon for the whole run, with its own home.
struct Daemon {
  Daemon() : process(home, options(home)) {
    auto line = process.wait_ready();
    if (!line) die("the daemon did not start: " + process.err().text());
    client = std::make_unique<StreamClient>(line->port, line->host);
    client->send(orvo::e2e::hello_json());
    std::uint64_t at = 0;
    if (client->read(at).find(R"("type":"hello")") == std::string_view::npos) die("the daemon refused the hello");
  }
  ~Daemon() { client->close(); }

  static orvo::e2e::DaemonOptions options(const orvo::e2e::TempHome& home) {
    std::filesystem::create_directories(home.root() / "claude");
    return {.env = {"CLAUDE_CONFIG_DIR=" + (home.root() / "claude").string()}};
  }

  orvo::e2e::TempHome home;
  orvo::e2e::DaemonProcess process;
  std::unique_ptr<StreamClient> client;
};
std::unique_ptr<Daemon> g_daemon;

// A session of the daemon with the agent running; one turn a round.
class DaemonPath {
 public:
  explicit DaemonPath(Daemon& daemon) : daemon_(daemon) {
    answer(send(R"({"type":"start","options":{"provider":"claude","binary":")" ORVO_STREAM_AGENT R"(","cwd":")" +
                daemon_.home.root().string() +
                R"(","mode":"ask","interactionMode":"build","computerUseEnabled":false}})"));
  }
  ~DaemonPath() { answer(send(R"({"type":"closeSession"})")); }

  // Prompts for a stream of lines and reads until its turn has ended.
  std::uint64_t round(Arrivals& arrivals, std::uint64_t rate) {
    const auto prompt = send(R"({"type":"prompt","prompt":")" + user_line(arrivals.lines(), rate) + R"("})");
    std::uint64_t messages = 0;
    bool finished = false;
    while (!arrivals.complete() || !finished) {
      std::uint64_t at = 0;
      auto text = daemon_.client->read(at);
      ++messages;
      arrivals.scan(text, at);
      finished = finished || text.find(R"("kind":"turnFinished")") != std::string_view::npos;
      if (text.find(prompt) != std::string_view::npos && text.find(R"("error":{)") != std::string_view::npos)
        die("prompt failed: " + std::string(text));
    }
    return messages;
  }
  double cpu_ms() const { return process_cpu_ms(daemon_.process.pid()); }

 private:
  std::string send(const std::string& command) {
    auto id = orvo::e2e::new_uuid();
    daemon_.client->send(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + session_ +
                         R"(","runtimeId":")" + runtime_ + R"(","command":)" + command + "}");
    return id;
  }
  // Reads until the answer to `id`; a failed request ends the run.
  void answer(const std::string& id) {
    while (true) {
      std::uint64_t at = 0;
      auto text = daemon_.client->read(at);
      if (text.find(id) == std::string_view::npos) continue;
      if (text.find(R"("error":{)") != std::string_view::npos) die("request failed: " + std::string(text));
      return;
    }
  }

  Daemon& daemon_;
  const std::string session_ = orvo::e2e::new_uuid(), runtime_ = orvo::e2e::new_uuid();
};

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

// The agent's output relayed by one thread to a loopback WebSocket: each
// read of the pipe (up to 64 KiB) goes out as one message.
class RelayPath {
 public:
  RelayPath() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), server_(ioc_) {
    std::thread accepting([&] {
      acceptor_.accept(server_.next_layer());
      // Each read leaves at once instead of waiting for the last one's
      // acknowledgement.
      server_.next_layer().set_option(tcp::no_delay(true));
      server_.accept();
      server_.text(true);
    });
    client_ = std::make_unique<StreamClient>(acceptor_.local_endpoint().port());
    accepting.join();
    relay_ = std::thread([this] {
      std::vector<char> buffer(64 * 1024);
      while (true) {
        auto n = ::read(agent_.output, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        relayed_ += static_cast<std::uint64_t>(n);
        server_.write(net::buffer(buffer.data(), static_cast<std::size_t>(n)));
      }
    });
  }
  ~RelayPath() {
    agent_.end_input();
    relay_.join();
    client_->close();
  }

  // Asks for a stream of lines and reads until its result line.
  std::uint64_t round(Arrivals& arrivals, std::uint64_t rate) {
    const auto user = user_message(arrivals.lines(), rate);
    if (::write(agent_.input, user.data(), user.size()) != static_cast<ssize_t>(user.size())) die("write to the agent");
    std::uint64_t messages = 0;
    bool finished = false;
    while (!arrivals.complete() || !finished) {
      std::uint64_t at = 0;
      auto text = client_->read(at);
      ++messages;
      // A line has arrived with its line feed; a read may end inside one.
      const auto end = text.rfind('\n');
      if (end == std::string_view::npos) {
        carry_.append(text);
        continue;
      }
      carry_.append(text.substr(0, end));
      arrivals.scan(carry_, at);
      finished = finished || carry_.find(R"("type":"result")") != std::string::npos;
      carry_.assign(text.substr(end + 1));
    }
    return messages;
  }
  double cpu_ms() { return thread_cpu_ms(relay_); }
  std::uint64_t relayed() const { return relayed_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  websocket::stream<tcp::socket> server_;
  std::unique_ptr<StreamClient> client_;
  Agent agent_;
  std::thread relay_;
  std::atomic<std::uint64_t> relayed_ = 0;
  std::string carry_;
};

// --------------------------------------------------------------- the rows

// Every repetition's outcome per path and rate; the summary gives medians.
std::map<std::pair<std::string, std::uint64_t>, std::vector<Outcome>> g_outcomes;
// The ratio of each repetition, taken from rounds that met the same load.
std::map<std::uint64_t, std::vector<double>> g_ratios;
double g_line_bytes = 0;

template <class Path>
std::uint64_t measured_round(Path& path, std::uint64_t lines, std::uint64_t rate, Pool& pool) {
  Arrivals arrivals(lines);
  const auto cpu_before = path.cpu_ms();
  const auto messages = path.round(arrivals, rate);
  pool.add(arrivals, path.cpu_ms() - cpu_before, messages);
  return messages;
}

void BM_AgentPath(benchmark::State& state) {
  const auto rate = static_cast<std::uint64_t>(state.range(0));
  const auto lines = rate == 0 ? kFlatOutRoundLines : kPacedRoundLines;
  if (!g_daemon) g_daemon = std::make_unique<Daemon>();
  for (auto _ : state) {
    DaemonPath daemon(*g_daemon);
    RelayPath relay;
    Pool ours, theirs;
    {
      Pool ignored;
      measured_round(daemon, kWarmUpLines, 0, ignored);
      measured_round(relay, kWarmUpLines, 0, ignored);
    }
    const auto relayed_before = relay.relayed();
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) {
        measured_round(daemon, lines, rate, ours);
        measured_round(relay, lines, rate, theirs);
      } else {
        measured_round(relay, lines, rate, theirs);
        measured_round(daemon, lines, rate, ours);
      }
    }
    g_line_bytes = static_cast<double>(relay.relayed() - relayed_before) / static_cast<double>(kRounds * lines);
    const auto daemon_outcome = ours.outcome(), relay_outcome = theirs.outcome();
    for (const auto& [name, outcome] : {std::pair{"daemon", daemon_outcome}, std::pair{"relay", relay_outcome}}) {
      const std::string prefix = name;
      state.counters[prefix + "_p50_us"] = outcome.p50_us;
      state.counters[prefix + "_p99_us"] = outcome.p99_us;
      state.counters[prefix + "_lines_per_s"] = outcome.lines_per_s;
      g_outcomes[{prefix, rate}].push_back(outcome);
    }
    const double ratio = rate == 0 ? daemon_outcome.lines_per_s / relay_outcome.lines_per_s
                                   : daemon_outcome.p99_us / relay_outcome.p99_us;
    state.counters[rate == 0 ? "throughput_ratio" : "p99_ratio"] = ratio;
    g_ratios[rate].push_back(ratio);
  }
}
BENCHMARK(BM_AgentPath)
    ->ArgName("lines_per_s")
    ->Arg(kPacedRate)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Outcome median(const std::vector<Outcome>& runs) {
  auto middle = [&](double Outcome::*field) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return median(std::move(values));
  };
  return {middle(&Outcome::p50_us), middle(&Outcome::p99_us), middle(&Outcome::max_us),
          middle(&Outcome::lines_per_s), middle(&Outcome::cpu_ms), middle(&Outcome::messages)};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  g_daemon.reset();

  auto find = [](const char* path, std::uint64_t rate) -> std::optional<Outcome> {
    auto it = g_outcomes.find({path, rate});
    if (it == g_outcomes.end()) return std::nullopt;
    return median(it->second);
  };
  std::printf(
      "\nEach path's lines pooled over its %d rounds (medians, when repeated: of the figures, and of\n"
      "the ratios of each repetition); lines of %.0f bytes.\n"
      "Latency: from a line's write to its arrival at the client. CPU: all of the daemon's threads,\n"
      "or the relay's one thread, per 1,000 lines. Messages: WebSocket messages per line.\n",
      kRounds, g_line_bytes);
  auto print = [](const char* name, const Outcome& outcome) {
    std::printf("  %-11s %9.0f %8.1f %8.0f %8.0f %8.0f %8.1f %8.2f\n", name, outcome.lines_per_s,
                outcome.lines_per_s * g_line_bytes / 1e6, outcome.p50_us, outcome.p99_us, outcome.max_us,
                outcome.cpu_ms, outcome.messages);
  };
  const char* header = "              lines/s     MB/s   p50 us   p99 us   max us   CPU ms messages\n";
  if (auto ours = find("daemon", kPacedRate), theirs = find("relay", kPacedRate); ours && theirs) {
    std::printf("%llu lines a second\n%s", static_cast<unsigned long long>(kPacedRate), header);
    print("daemon", *ours);
    print("bare relay", *theirs);
    std::printf("  daemon p99 / relay p99: %.2f (aim: at most 2)\n", median(g_ratios[kPacedRate]));
  }
  if (auto ours = find("daemon", 0), theirs = find("relay", 0); ours && theirs) {
    std::printf("flat out\n%s", header);
    print("daemon", *ours);
    print("bare relay", *theirs);
    std::printf("  daemon / relay throughput: %.2f (aim: at least 0.5)\n", median(g_ratios[0]));
  }
  benchmark::Shutdown();
  return 0;
}
