#pragma once

// Starting an agent that speaks the Agent Client Protocol (Cursor CLI, Fx,
// Grok Build, Kimi Code): its command line and environment, the handle the
// core holds, and the connection thread "orvo-<id>-acp" that starts the
// agent, runs the whole connection and reports its end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "protocol/provider.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/client.hpp"
#include "providers/acp/commands.hpp"
#include "providers/acp/session.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::acp {

// The agent's program, arguments and the entries added to the environment
// it inherits (ordered by name; a later insert of a name replaces it).
struct AcpAgentProcess {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The agent's last words: at most 128 non-blank standard-error lines, as
// written, oldest first.
struct AcpStderrTail {
  std::mutex mutex;
  std::deque<std::string> lines;
  // Set once the agent's standard error has ended.
  bool closed = false;
  std::condition_variable closed_changed;
};

inline constexpr std::size_t kStderrTailLines = 128;
// A longer standard-error line keeps this many bytes and a marker.
inline constexpr std::size_t kStderrLineBytes = 65536;

void keep_acp_stderr_tail(AcpStderrTail& tail, std::string line);

// The waits of the agent's stop; tests shorten them.
struct AcpTimings {
  // After the connection ends and the agent's input is closed: how long it
  // may take to exit on its own before its group gets SIGTERM, and then
  // how long before SIGKILL.
  std::chrono::milliseconds term_after{2000};
  std::chrono::milliseconds kill_after{3000};
  // How long the end of a reaped agent's standard error is waited for
  // (a child of its own may hold it open).
  std::chrono::milliseconds stderr_drain{1000};
  // How long the start and a reconfiguration wait for each answer (the
  // session's open, its mode and model), and for the answer to initialize,
  // which also waits for the program's own start: the real `opencode acp`
  // took 7 to 9 s to answer it on a loaded machine.
  std::chrono::milliseconds answer_limit{10000};
  std::chrono::milliseconds initialize_limit{60000};
};

// What the launch decides before it starts anything.
struct AcpLaunchPlan {
  AcpAgentProcess process;
  AcpSessionConfig session;
  std::optional<AcpComputerUse> computer_use;
};

// Checks the start request and builds the agent's command line and
// environment; prepares Computer Use for Grok Build when asked.
Result<AcpLaunchPlan> plan_acp_launch(protocol::ProviderKind kind, const DriverStartOptions& options,
                                      const AcpServices& services, const protocol::RuntimeEventSender& events);

// The running agent's transport. Releasing it sends Shutdown.
class AcpDriverHandle final : public ProviderTransport {
 public:
  AcpDriverHandle(std::optional<AcpComputerUse> computer_use, Sender<AcpDriverCommand> commands, bool supports_steer,
                  protocol::RuntimeMode mode, protocol::InteractionMode interaction_mode);
  ~AcpDriverHandle() override;
  AcpDriverHandle(const AcpDriverHandle&) = delete;
  AcpDriverHandle& operator=(const AcpDriverHandle&) = delete;

  void prompt(std::string text) override;
  bool supports_steer() override { return supports_steer_; }
  void steer(std::string text) override;
  void cancel() override;
  void cancel_computer_use() override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  bool apply_options(SessionOptions options) override;

 private:
  std::optional<AcpComputerUse> computer_use_;
  std::optional<Sender<AcpDriverCommand>> commands_;
  bool supports_steer_;
  protocol::RuntimeMode mode_;
  protocol::InteractionMode interaction_mode_;
};

// The daemon's handlers of what the agent sends, in the order they are
// consulted.
RpcHandlers acp_handlers(AcpClient& client, std::shared_ptr<const AcpServices> services);

// Everything the connection thread is given.
struct AcpConnectionContext {
  protocol::RuntimeEventSender events;
  AcpAgentProcess process;
  AcpSessionConfig session;
  std::string display_name;
  Receiver<AcpDriverCommand> commands;
  std::shared_ptr<AcpStderrTail> tail;
  protocol::ProviderKind kind;
  std::shared_ptr<const AcpServices> services;
  AcpTimings timings;
  // Set by run_acp_connection when the connection failed while a turn ran:
  // that turn has to be ended for the app.
  bool turn_cut_short = false;
};

// Starts the agent and runs one connection to its end: the session's
// result, or the error that ended the transport first. The agent is
// stopped and reaped before it returns.
std::expected<void, RpcError> run_acp_connection(AcpConnectionContext& context);

// The connection thread's body: runs the connection, then reports its end
// as `error` (when it failed), `turnFinished` false (when a turn was still
// running then) and `processExited`.
void run_acp_connection_thread(AcpConnectionContext context);

Result<std::shared_ptr<AcpDriverHandle>> launch_acp_agent(protocol::ProviderKind kind, DriverStartOptions options,
                                                          protocol::RuntimeEventSender events,
                                                          AcpServices services = default_acp_services(),
                                                          AcpTimings timings = {});

}  // namespace orvo::providers::acp
