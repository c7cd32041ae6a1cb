#include "daemon/run_daemon.hpp"

int main(int argc, char** argv) {
  // Each driver fills its own row of the launcher table; until then a start
  // of that provider fails with "... driver is not built yet".
  orvo::daemon::run_daemon_process(argc, argv, orvo::core::ProviderLaunchers{});
}
