/*
 * Starts the harness as a child process on a port the system picks, waits until it announces that
 * port, and wraps the process in a DeepSeekServer. Two relay threads feed the lines of stdout and
 * stderr into one channel, which the startup loop reads while it also watches for an early exit
 * and the time limit. Once the port is known, the event threads and the process monitor start,
 * sharing the router and registry with the server. Stopping closes the streams first and then ends
 * the process under its mutex.
 */
#include "providers/deepseek/server.hpp"

#include <charconv>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/channel.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/help_probe.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/deepseek/monitor.hpp"

namespace orvo::providers::deepseek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAnnouncement = "dsh web: ";
constexpr std::string_view kStreams[][2] = {{"mux", "/api/events.mux"}, {"host", "/api/events.host"}};

// One line of the child's output, with the stream it came from.
struct OutputLine {
  // Decides whether the line may be the announcement; stderr lines serve only as diagnostics.
  bool from_stdout;
  std::string text;
};

// The body of "orvo-deepseek-stdout" and "orvo-deepseek-stderr". It reads
// to the end even once nobody takes the lines, so the child never blocks
// on a full pipe.
void relay_pipe_lines(const platform::UniqueFd& pipe, bool from_stdout, const Sender<OutputLine>& lines) {
  for_each_pipe_line(pipe.get(), [&](std::string_view line) { (void)lines.send({from_stdout, std::string(line)}); });
}

// A probe that fails counts as the option not being offered, so the server is then started without
// it.
bool offers_no_open(const std::filesystem::path& binary, std::chrono::milliseconds limit) {
  const auto help = run_probe_command(binary, {"web", "--help"}, limit, false);
  return help && utf8_lossy(*help).find("--no-open") != std::string::npos;
}

// Appends the collected lines to an error text: "a" and "b" turn "failed" into "failed: a", a line
// break and "b". With no lines the text stays as it is.
std::string with_details(std::string text, const std::vector<std::string>& diagnostics) {
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    text += i == 0 ? ": " : "\n";
    text += diagnostics[i];
  }
  return text;
}

void stop_child(DeepSeekChild& child, std::chrono::milliseconds grace) {
  std::lock_guard lock(child.mutex);
  (void)terminate_child_and_wait(child, grace);
  // Clears the flag as it reads it, so a second stop of the same child does not report its end
  // twice.
  if (std::exchange(child.counted, false)) note_driver_child_ended();
}

}  // namespace

// Expects a line already trimmed, since the prefix must stand at its start and the rest must parse
// as a URI as a whole. Anything that does not fit yields nothing, and the caller treats the line
// as ordinary output.
std::optional<std::uint16_t> read_deepseek_announcement(std::string_view trimmed_line) {
  if (!trimmed_line.starts_with(kAnnouncement)) return std::nullopt;
  auto url = boost::urls::parse_uri(trimmed_line.substr(kAnnouncement.size()));
  if (!url || url->scheme_id() != boost::urls::scheme::http) return std::nullopt;
  // Only the port is returned, so a URL with any other host has to be refused here or its host
  // would be lost unnoticed.
  if (url->host_type() != boost::urls::host_type::ipv4 || url->encoded_host() != "127.0.0.1") return std::nullopt;
  if (!url->has_port()) return std::nullopt;
  // The URL Standard reads a port as a number: leading zeros do not
  // matter, the scheme's default counts as no port, and past 65535 the URL
  // is not one.
  const auto digits = url->port();
  // A URL may have a colon with no digits after it; has_port is true for that one too.
  if (digits.empty()) return std::nullopt;
  unsigned long port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // "08080" gives 8080, while "65536" and "80" give nothing. The check of `end` makes sure all the
  // digits were used.
  if (error != std::errc() || end != digits.data() + digits.size() || port > 65535 || port == 80) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

DeepSeekServer::DeepSeekServer(std::shared_ptr<DeepSeekChild> child, std::shared_ptr<DeepSeekEventRouter> router,
                               std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port,
                               DeepSeekTimings timings)
    : child_(std::move(child)),
      router_(std::move(router)),
      registry_(std::move(registry)),
      port_(port),
      timings_(timings) {}

DeepSeekServer::~DeepSeekServer() { stop_deepseek_server(*this); }

// Goes from mild to hard: a process that has already ended returns its status at once, then the
// group is asked to terminate and given `grace`, and only after that is it killed. The last wait
// has no time limit. stop_child holds the child's mutex around the call, which keeps the monitor
// from querying the process meanwhile.
Result<platform::ExitStatus> terminate_child_and_wait(DeepSeekChild& child, std::chrono::milliseconds grace) {
  auto& process = child.process;
  if (auto status = process.try_wait(); status && *status) return **status;
  (void)process.terminate_group();
  if (auto ended = process.wait_for(grace); ended && *ended) return **ended;
  (void)process.kill_group();
  child.stdin_pipe.reset();
  return process.wait();
}

void stop_deepseek_server(DeepSeekServer& server) {
  // Comes before the child is ended because the monitor reads `closed` under the child's mutex and
  // gives up without a report once it is set. This function can run more than once for a server,
  // as the destructor calls it again after an explicit stop.
  close_deepseek_streams(*server.registry_);
  stop_child(*server.child_, server.timings_.stop_grace);
}

Result<std::unique_ptr<DeepSeekServer>> start_deepseek_server(const std::filesystem::path& binary,
                                                              const DeepSeekTimings& timings) {
  const bool no_open = offers_no_open(binary, timings.help_limit);

  auto command = new_child_command(binary);
  // Port 0 lets the system choose a free port, which is why the real one has to be read from the
  // output.
  command.args = {"web", "--host", "127.0.0.1", "--port", "0"};
  if (no_open) command.args.emplace_back("--no-open");
  auto child = std::make_shared<DeepSeekChild>(
      ORVO_TRY(spawn_driver_child(std::move(command), "failed to start `dsh web --host 127.0.0.1 --port 0`")));
  // From here on the first stop_child reports the end of this child.
  child->counted = true;
  // Every failure below leaves no process behind, its group included.
  auto give_up = [&](Error error) -> Result<std::unique_ptr<DeepSeekServer>> {
    stop_child(*child, timings.startup_grace);
    return fail(std::move(error));
  };

  child->stdin_pipe = child->process.take_stdin();
  // Shared with the relay thread, which keeps the pipe open after this function has returned.
  auto out = std::make_shared<platform::UniqueFd>(child->process.take_stdout());
  if (!*out) return give_up(Error("DeepSeek Harness provided no startup output"));
  auto err = std::make_shared<platform::UniqueFd>(child->process.take_stderr());
  if (!*err) return give_up(Error("DeepSeek Harness provided no diagnostic output"));

  auto [line_sender, lines] = channel<OutputLine>();
  Sender<OutputLine> sender = std::move(line_sender);
  if (auto ok = spawn_thread("orvo-deepseek-stdout", [out, sender] { relay_pipe_lines(*out, true, sender); }); !ok)
    return give_up(std::move(ok.error()));
  if (auto ok = spawn_thread("orvo-deepseek-stderr", [err, sender] { relay_pipe_lines(*err, false, sender); }); !ok)
    return give_up(std::move(ok.error()));
  { auto dropped = std::move(sender); }  // the relays hold the only senders now

  std::vector<std::string> diagnostics;
  // Returns the port if the line announces it. Otherwise a line that is not blank is kept,
  // untrimmed, for the error text of a failed start.
  auto take = [&](OutputLine line) -> std::optional<std::uint16_t> {
    const auto trimmed = trim_white_space(line.text);
    if (trimmed.empty()) return std::nullopt;
    if (line.from_stdout)
      if (auto port = read_deepseek_announcement(trimmed)) return port;
    diagnostics.push_back(std::move(line.text));
    return std::nullopt;
  };
  // Taken after the help probe and the spawn, so neither uses up startup_limit.
  const auto started = Clock::now();
  std::optional<std::uint16_t> port;
  // Each round looks at waiting lines, then at the exit status, then at the clock. An announcement
  // that has already arrived therefore wins over an exit or a timeout noticed in the same round.
  while (!port) {
    // Every waiting line first, in the order the relays read them.
    while (!port) {
      auto line = lines.try_recv();
      if (!line) break;
      port = take(std::move(*line));
    }
    if (port) break;
    Result<std::optional<platform::ExitStatus>> status;
    {
      std::lock_guard lock(child->mutex);
      status = child->process.try_wait();
    }
    if (!status) return give_up(std::move(status.error()));
    if (*status) {
      // What it wrote just before it ended may still be in the pipes.
      const auto drain_until = Clock::now() + std::chrono::milliseconds(500);
      while (true) {
        // Each wait gets only what is left of the 500 ms, so a line after 120 ms leaves about 380
        // ms for the rest. A port announced here is ignored, because its process has ended.
        auto line = lines.recv_for(drain_until - Clock::now());
        if (!line) break;
        (void)take(std::move(*line));
      }
      return give_up(Error(with_details(
          "DeepSeek Harness exited during startup (" + platform::exit_status_text(**status) + ")", diagnostics)));
    }
    if (Clock::now() - started >= timings.startup_limit)
      return give_up(Error(with_details("timed out starting DeepSeek Harness", diagnostics)));
    // Wakes early for a line; a bare sleep would let them pile up.
    if (auto line = lines.recv_for(std::chrono::milliseconds(20))) port = take(std::move(*line));
  }

  auto router = std::make_shared<DeepSeekEventRouter>();
  auto registry = std::make_shared<DeepSeekStreamRegistry>();
  // From this point failures go through stop_deepseek_server instead of give_up, since event
  // threads may already be running and their streams must be closed too.
  auto server = std::make_unique<DeepSeekServer>(child, router, registry, *port, timings);
  for (const auto& [kind, path] : kStreams) {
    if (auto ok = start_deepseek_event_thread(kind, path, router, registry, *port, timings); !ok) {
      stop_deepseek_server(*server);
      return fail(std::move(ok.error()));
    }
  }
  // Started last: until now the loop above has watched for an exit itself. The thread shares
  // ownership of all it uses and so does not depend on the server object's lifetime.
  if (auto ok = spawn_thread("orvo-deepseek-process-monitor",
                             [registry, child, router, timings] { watch_deepseek_process(registry, child, router, timings); });
      !ok) {
    stop_deepseek_server(*server);
    return fail(std::move(ok.error()));
  }
  return server;
}

}  // namespace orvo::providers::deepseek
