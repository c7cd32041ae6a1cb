// Feeds arbitrary bytes, as an ACP agent's standard output, through the
// connection's line reader and dispatcher, the daemon's handlers and the
// session logic, with a prompt, a steer and a cancel waiting to be served.
// Our requests are numbered from 1, so the corpus can answer them. The
// first byte picks the agent, whether the task names a model (and so
// configures the session) and whether permissions are asked or answered.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/memfd_input.hpp"
#include "providers/acp/launch.hpp"

using namespace orvo;
using namespace orvo::providers::acp;
namespace rt = orvo::protocol::runtime_event;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr protocol::ProviderKind kinds[] = {protocol::ProviderKind::cursor, protocol::ProviderKind::fx,
                                                     protocol::ProviderKind::grok, protocol::ProviderKind::kimi};
  const std::uint8_t first = size > 0 ? data[0] : 0;
  const auto kind = kinds[first % 4];
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [commands, command_receiver] = channel<AcpDriverCommand>();
  (void)commands.send(acp_command::Prompt{"p"});
  (void)commands.send(acp_command::Steer{"s"});
  (void)commands.send(acp_command::Respond{"0", "allow"});
  (void)commands.send(acp_command::RespondUserInput{"7", {{"q1", {"A", "typed"}}}});
  (void)commands.send(acp_command::Cancel{});
  {
    AcpClient client{.events = std::move(events), .kind = kind};
    auto defaults = default_acp_services();
    // No thread per input: the title thread is tested on its own.
    defaults.start_grok_title_thread = [](auto&&...) {};
    auto services = std::make_shared<const AcpServices>(std::move(defaults));
    AcpConnection connection(platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), memfd_input(data, size),
                             acp_handlers(client, services));
    AcpSessionConfig config;
    config.cwd = "/work";
    config.resume_session_id = "stored";
    config.branch_context = "[]";
    config.runtime_mode = (first / 8) % 2 ? protocol::RuntimeMode::auto_accept_edits : protocol::RuntimeMode::plan;
    if ((first / 4) % 2) {
      config.model = "claude-4.6-sonnet-thinking";
      config.reasoning_effort = "high";
    }
    client.mode = config.runtime_mode;
    AcpSession session(connection, client, services, std::move(command_receiver), std::move(config));
    (void)connection.run([&] { session.start(); }, [&] { session.take_commands(); });
  }
  std::size_t connected = 0, started = 0, finished = 0;
  while (auto event = event_receiver.try_recv()) {
    connected += std::holds_alternative<rt::Connected>(*event);
    started += std::holds_alternative<rt::TurnStarted>(*event);
    finished += std::holds_alternative<rt::TurnFinished>(*event);
  }
  // One session, one turn: it ends at most once, and only once started.
  if (connected > 1 || started > 1 || finished > started) std::abort();
  return 0;
}
