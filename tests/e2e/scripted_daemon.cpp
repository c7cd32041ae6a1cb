// The daemon with every provider's driver replaced by the scripted fake
// agent, for end-to-end tests of the daemon core before the drivers exist.
// The fakes log to the file named by ORVO_SCRIPTED_AGENT_LOG. Amp sessions
// take two seconds to open, so that a test can start a slow session beside
// a quick one.

#include <chrono>
#include <cstdlib>

#include "daemon/run_daemon.hpp"
#include "tests/support/scripted_provider.hpp"

int main(int argc, char** argv) {
  using namespace orvo;
  const char* log = std::getenv("ORVO_SCRIPTED_AGENT_LOG");
  auto launchers = test_support::scripted_launchers(test_support::scripted_agent_program(), log ? log : "");
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::amp)] = test_support::scripted_launcher(
      test_support::scripted_agent_program(), log ? log : "",
      test_support::ScriptedAgentOptions{.open_delay = std::chrono::seconds(2)});
  daemon::run_daemon_process(argc, argv, std::move(launchers));
}
