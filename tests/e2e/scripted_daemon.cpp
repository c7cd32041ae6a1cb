// The daemon with every provider's driver replaced by the scripted fake
// agent, for end-to-end tests of the daemon core before the drivers exist.
// The fakes log to the file named by ORVO_SCRIPTED_AGENT_LOG. Amp sessions
// take two seconds to open, so that a test can start a slow session beside
// a quick one. The native fork services log their requests to the same file.
// Its curl is the scripted fake.

#include <chrono>
#include <cstdlib>

#include "daemon/run_daemon.hpp"
#include "tests/support/scripted_provider.hpp"

int main(int argc, char** argv) {
  using namespace orvo;
  const char* log = std::getenv("ORVO_SCRIPTED_AGENT_LOG");
  // With ORVO_SCRIPTED_AGENT_FORKS set, the fakes fork and roll back.
  const bool native_fork = std::getenv("ORVO_SCRIPTED_AGENT_FORKS") != nullptr;
  auto launchers = test_support::scripted_launchers(test_support::scripted_agent_program(), log ? log : "",
                                                    test_support::ScriptedAgentOptions{.native_fork = native_fork});
  launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::amp)] = test_support::scripted_launcher(
      test_support::scripted_agent_program(), log ? log : "",
      test_support::ScriptedAgentOptions{.open_delay = std::chrono::seconds(2), .native_fork = native_fork});
  launchers.native_forks = test_support::scripted_native_forks(log ? log : "");
  // Plan usage goes to the scripted curl (tests/fakes/fake_curl), never out.
  daemon::run_daemon_process(argc, argv, std::move(launchers), ORVO_FAKE_CURL);
}
