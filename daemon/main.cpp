#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/diagnostics.hpp"
#include "daemon/run_daemon.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  orvo::platform::ignore_sigpipe();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Each driver fills its own row of the launcher table; until then a start
  // of that provider fails with "... driver is not built yet".
  int code = orvo::report_fatal_error(orvo::daemon::run_daemon(args, orvo::core::ProviderLaunchers{}));
  // The handler's shutdown let each driver stop its agent; nothing started
  // by the daemon may outlive it.
  orvo::platform::kill_live_process_groups();
  // Lines of connections that ended last; bounded, as nobody may read them.
  orvo::daemon::flush_diagnostics(std::chrono::milliseconds(500));
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads may still be running: leave without static destructors.
  std::_Exit(code);
}
