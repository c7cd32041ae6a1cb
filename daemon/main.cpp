#include "computer_use/launch_slots.hpp"
#include "providers/launchers.hpp"
#include "daemon/run_daemon.hpp"

int main(int argc, char** argv) {
  // Computer Use reaches the drivers through the launcher table's slots.
  orvo::daemon::run_daemon_process(
      argc, argv, orvo::providers::production_launchers(orvo::computer_use::computer_use_launch_slots()));
}
