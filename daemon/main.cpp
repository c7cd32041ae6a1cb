#include "providers/launchers.hpp"
#include "daemon/run_daemon.hpp"

int main(int argc, char** argv) {
  // Providers without a driver of their own fail their start with
  // "... driver is not built yet".
  orvo::daemon::run_daemon_process(argc, argv, orvo::providers::production_launchers());
}
