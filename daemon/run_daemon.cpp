#include "daemon/run_daemon.hpp"

#include "providers/common/driver_teardown.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/daemon_core.hpp"
#include "store/daemon_settings_store.hpp"
#include "store/paths.hpp"
#include "store/task_state.hpp"
#include "daemon/command_line.hpp"
#include "daemon/daemon_handler.hpp"
#include "daemon/diagnostics.hpp"
#include "daemon/legacy_dirs.hpp"
#include "daemon/listener.hpp"
#include "daemon/parent_watcher.hpp"
#include "daemon/server.hpp"
#include "daemon/token.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "protocol/version.hpp"

namespace orvo::daemon {

namespace {

void write_stderr_line(std::string_view text) {
  std::string line = fmt::format("{}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void print_usage_and_exit() {
  std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  // Leaves like every other way out of the daemon: no static destructors.
  std::_Exit(0);
}

Result<void> write_ready_line(const SocketAddress& local) {
  std::string line = format_ready_line(format_socket_address(local), static_cast<std::uint32_t>(::getpid()));
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    return fail(Error::from_errno(errno != 0 ? errno : EIO, "could not write the ready line"));
  }
  if (std::fflush(stdout) != 0) return fail_errno();
  return {};
}

// Each connection holds several descriptors (socket, its event loop's
// own, the shutdown watch): the soft limit would end the daemon long
// before its 64 connections.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// The daemon's settings. A settings file that does not parse is no failure:
// it is set aside and the defaults are used.
Result<store::DaemonSettingsStore> load_settings_at_startup(const std::filesystem::path& database_path) {
  auto load = [&]() -> Result<store::DaemonSettingsStore> {
    auto settings_path = ORVO_TRY(store::locate_daemon_settings());
    return store::load_daemon_settings(settings_path, store::legacy_daemon_settings_path(database_path));
  };
  return context(load(), "could not load daemon settings");
}

}  // namespace

std::string format_ready_line(std::string_view address, std::uint32_t pid) {
  // The address is digits, dots, colons, hex digits and brackets only, so it
  // never needs JSON escaping.
  std::string line;
  line.reserve(128);
  fmt::format_to(std::back_inserter(line), R"({{"address":"{}","protocolVersion":{},"pid":{}}})", address,
                 protocol::kProtocolVersion, pid);
  line.push_back('\n');
  return line;
}

Result<void> run_daemon(std::span<const std::string_view> args, providers::ProviderLaunchers launchers,
                        std::filesystem::path curl_program) {
  for (const auto& warning : migrate_legacy_data_dirs()) write_stderr_line("warning: " + warning);

  auto command_line = ORVO_TRY(parse_daemon_args(args));
  if (std::holds_alternative<HelpRequested>(command_line)) print_usage_and_exit();
  auto daemon_args = std::get<DaemonArgs>(std::move(command_line));

  std::string token = ORVO_TRY(take_daemon_token());

  Listener listener = ORVO_TRY(bind_listener(daemon_args.bind));
  const std::string local_text = format_socket_address(listener.local);
  if (!is_loopback(listener.local)) {
    if (!daemon_args.allow_non_loopback) {
      return fail("refusing non-loopback daemon bind " + local_text +
                  "; pass --allow-non-loopback only after configuring authentication and exact browser "
                  "origins");
    }
    // Beyond loopback an empty token would let anyone who can reach the
    // port in.
    if (token.empty()) {
      return fail("refusing non-loopback daemon bind " + local_text +
                  " with an empty ORVO_DAEMON_TOKEN; set a token that clients must present");
    }
  }

  ORVO_TRY_VOID(write_ready_line(listener.local));

  ShutdownFlag shutdown;
  set_shutdown_on_signals(shutdown);
  raise_open_file_limit();
  if (daemon_args.parent_pid) ORVO_TRY_VOID(spawn_parent_watcher(shutdown, *daemon_args.parent_pid));

  auto database_path = ORVO_TRY(context(store::locate_task_database(), "could not load daemon settings"));
  auto settings = ORVO_TRY(load_settings_at_startup(database_path));
  auto store = ORVO_TRY(store::derive_store_paths(std::move(database_path)));
  std::shared_ptr<DaemonHandler> handler =
      ORVO_TRY(core::open_daemon_core(std::move(settings), std::move(store), std::move(launchers),
                                      core::projectless_migration(
                                          [](const std::string& text) { write_stderr_line("warning: " + text); }),
                                      // Lines written while serving never wait for a reader of stderr.
                                      [](std::string_view line) { write_diagnostic_line(std::string(line) + "\n"); },
                                      std::move(curl_program)));

  ServerConfig config{
      .allowed_origins = build_origin_allowlist(daemon_args.allow_origins),
      .allow_shutdown = daemon_args.parent_pid.has_value(),
  };
  return serve_connections(std::move(listener), std::move(token), std::move(handler), std::move(shutdown),
                           std::move(config));
}

void run_daemon_process(int argc, char** argv, providers::ProviderLaunchers launchers,
                        std::filesystem::path curl_program) {
  platform::ignore_sigpipe();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = report_fatal_error(run_daemon(args, std::move(launchers), std::move(curl_program)));
  // The handler's shutdown let each driver stop its agent: give their
  // bounded stops (end of input, SIGTERM, SIGKILL) time to finish, then
  // nothing started by the daemon may outlive it.
  (void)providers::wait_for_driver_children(std::chrono::seconds(6));
  platform::kill_live_process_groups();
  // Lines of connections that ended last; bounded, as nobody may read them.
  flush_diagnostics(std::chrono::milliseconds(500));
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads may still be running: leave without static destructors.
  std::_Exit(code);
}

}  // namespace orvo::daemon
