#include "providers/opencode/server.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/random.hpp"
#include "platform/loopback_tcp.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/local_http.hpp"
#include "providers/opencode/pool.hpp"

namespace orvo::providers::opencode {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kServerUser = "opencode";

Result<std::string> new_password() {
  std::array<std::uint8_t, 32> bytes{};
  ORVO_TRY_VOID(fill_random(bytes));
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

// Only an object with "healthy" true counts: anything else listening on
// the port is not the server just started.
bool healthy(const json::Value& answer) {
  const auto* flag = answer.is_object() ? answer.find("healthy") : nullptr;
  return flag && flag->is_bool() && flag->as_bool();
}

std::string exited_text(const platform::ExitStatus& status) {
  return "OpenCode session server exited during startup (" + platform::exit_status_text(status) + ")";
}

}  // namespace

Result<json::Value> opencode_request(const OpenCodeEndpoint& endpoint, std::string_view method, std::string_view path,
                                     const json::Value* body, std::chrono::milliseconds time_limit) {
  return send_local_http_request(LocalHttpRequest{.port = endpoint.port,
                                                  .method = method,
                                                  .path = path,
                                                  .body = body,
                                                  .time_limit = time_limit,
                                                  .authorization = endpoint.authorization});
}

OpenCodeServer::OpenCodeServer(platform::Process child, OpenCodeEndpoint endpoint, OpenCodeServerTimings timings)
    : child_(std::move(child)), endpoint_(std::move(endpoint)), timings_(timings) {
  // The daemon's exit waits for the stop below before its kill sweep.
  note_driver_child_started();
}

OpenCodeServer::~OpenCodeServer() {
  if (auto slot = slot_.lock()) {
    if (release_from_slot(*slot, this, [this] { stop_process(); })) return;
  }
  stop_process();
}

Result<std::optional<platform::ExitStatus>> OpenCodeServer::poll_exit() {
  std::lock_guard lock(child_mutex_);
  return child_.try_wait();
}

bool OpenCodeServer::running() {
  auto status = poll_exit();
  return status && !*status;
}

void OpenCodeServer::stop_process() {
  std::lock_guard lock(child_mutex_);
  if (auto status = child_.try_wait(); !status || !*status) {
    (void)child_.terminate_group();
    if (auto ended = child_.wait_for(timings_.stop_grace); !ended || !*ended) {
      (void)child_.kill_group();
      (void)child_.wait();
    }
  }
  if (std::exchange(counted_, false)) note_driver_child_ended();
}

namespace {

struct StartAttempt {
  Result<std::shared_ptr<OpenCodeServer>> server;
  bool port_taken = false;  // the server exited and its port is held by another
};

// The system hands out ports of the same range to outgoing connections, so
// another process can take the reserved port before the server binds it; the
// server then exits at once. Up to this many ports are tried before that
// exit is the answer.
constexpr int kPortAttempts = 3;

StartAttempt start_on_fresh_port(const std::filesystem::path& binary, const std::filesystem::path& cwd,
                                 const EnvPairList& extra_env, const OpenCodeServerTimings& timings,
                                 Clock::time_point start) {
  auto reserved = platform::reserve_loopback_port("could not reserve a local port for OpenCode");
  if (!reserved) return {fail(std::move(reserved.error()))};
  const auto port = *reserved;
  auto password = new_password();
  if (!password) return {fail(std::move(password.error()))};

  auto command = new_child_command(binary);
  for (const auto& [name, value] : extra_env) command.set_env(name, value);
  command.args = {"serve", "--hostname", "127.0.0.1", "--port", std::to_string(port)};
  // After the caller's list, so that it cannot change them.
  command.set_env("OPENCODE_SERVER_PASSWORD", *password);
  command.set_env("OPENCODE_SERVER_USERNAME", std::string(kServerUser));
  command.working_dir = cwd;
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::null;
  command.stderr_mode = platform::Stdio::null;

  auto child = platform::spawn(command);
  if (!child) return {fail(std::move(child.error()).context("failed to start `opencode serve`"))};
  auto server = std::make_shared<OpenCodeServer>(
      std::move(*child), OpenCodeEndpoint{port, basic_authorization(kServerUser, *password)}, timings);

  // A failed start leaves no process behind: it would hold the port and a
  // password nobody has.
  auto give_up = [&](Error error) -> Result<std::shared_ptr<OpenCodeServer>> {
    server->stop_process();
    return fail(std::move(error));
  };

  while (true) {
    auto answer = server->request("GET", "/global/health", nullptr, timings.health_request_limit);
    const bool ready = answer && healthy(*answer);
    auto status = server->poll_exit();
    if (!status) return {give_up(std::move(status.error()))};
    if (*status) {
      auto failed = give_up(Error(exited_text(**status)));
      // Asked once the server's own processes are gone, so only another's
      // hold on the port counts.
      return {std::move(failed), platform::loopback_port_taken(port)};
    }
    if (ready) return {std::move(server)};
    if (Clock::now() - start >= timings.startup_limit)
      return {give_up(Error("timed out starting the OpenCode session server"))};
    std::this_thread::sleep_for(timings.health_pause);
  }
}

}  // namespace

Result<std::shared_ptr<OpenCodeServer>> start_opencode_server(const std::filesystem::path& binary,
                                                              const std::filesystem::path& cwd,
                                                              const EnvPairList& extra_env,
                                                              const OpenCodeServerTimings& timings) {
  const auto start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    auto tried = start_on_fresh_port(binary, cwd, extra_env, timings, start);
    if (!tried.port_taken || attempt == kPortAttempts) return std::move(tried.server);
  }
}

}  // namespace orvo::providers::opencode
