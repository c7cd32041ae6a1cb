#pragma once

// The session logic of one agent connection: initialize, open (resume,
// load or new), mode, `connected`, configuration, then the handle's
// commands one at a time. Prompts are sent without waiting; the answer to
// the last prompt in flight ends the turn.

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "json/value.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"
#include "providers/acp/client.hpp"
#include "providers/acp/commands.hpp"
#include "providers/acp/connection.hpp"

namespace orvo::providers::acp {

// The agent's id in thread names ("cursor", …).
std::string_view acp_agent_id(protocol::ProviderKind kind);

json::Value acp_initialize_params(protocol::ProviderKind agent);

// The mode to ask for after the session opened, or nothing when the agent
// offers no fitting mode or is already in it. `modes` is the agent's
// SessionModeState.
std::optional<std::string> select_acp_mode(protocol::ProviderKind agent, const json::Value* modes,
                                           protocol::RuntimeMode runtime_mode, bool plan_requested);

// The first prompt of a forked Cursor task: the prior conversation, how to
// read it, then the prompt, lengths counted in bytes.
std::string cursor_branch_envelope(std::string_view context, std::string_view prompt);

struct AcpSessionOpened {
  std::optional<json::Value> modes;
  std::string session_id;
  std::optional<json::Value> config_options;
};
using OpenOutcome = std::expected<AcpSessionOpened, RpcError>;

// Resumes or loads the stored session when the agent can, else opens a new
// one; a failed resume or load leaves no trace. `done` gets the opened
// session or the error of session/new.
void open_acp_session(AcpConnection& connection, const json::Value& init_answer, std::string cwd,
                      std::shared_ptr<std::atomic<bool>> suppress_updates, std::optional<std::string> resume_session_id,
                      std::function<void(OpenOutcome)> done);

// Sends one session/prompt without waiting for it and leaves a step to
// await its answer; fails when that step cannot be left.
Result<void> send_acp_prompt(AcpConnection& connection, const std::string& session_id, std::string text,
                             AcpClient& client, const std::optional<std::filesystem::path>& grok_home,
                             std::shared_ptr<const AcpServices> services);

// What the session is started with, from the launch.
struct AcpSessionConfig {
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> branch_context;
  std::optional<std::filesystem::path> grok_home;
  protocol::RuntimeMode runtime_mode = protocol::RuntimeMode::full_access;
  protocol::InteractionMode interaction_mode = protocol::InteractionMode::build;
};

// Runs as steps of `connection`; it finishes the connection when it ends.
class AcpSession {
 public:
  AcpSession(AcpConnection& connection, AcpClient& client, std::shared_ptr<const AcpServices> services,
             Receiver<AcpDriverCommand> commands, AcpSessionConfig config);

  void start();
  // Takes the commands that arrived, as far as the session is free to.
  void take_commands();

 private:
  void opened(OpenOutcome outcome);
  void mode_settled();
  void handle(AcpDriverCommand& command);
  void on(acp_command::Prompt& c);
  void on(acp_command::Steer& c);
  void on(acp_command::Cancel& c);
  void on(acp_command::Respond& c);
  void on(acp_command::RespondUserInput& c);
  void on(acp_command::ApplyOptions& c);
  void on(acp_command::Shutdown& c);
  void configure(std::function<void()> then);
  // "session/cancel" once the session is open, then the cancelled answers.
  void cancel_now();
  // Permission requests and questions still waiting get their cancelled answers.
  void cancel_waiting_requests();
  void send(protocol::RuntimeEvent event) const;

  AcpConnection& connection_;
  AcpClient& client_;
  std::shared_ptr<const AcpServices> services_;
  Receiver<AcpDriverCommand> commands_;
  AcpSessionConfig config_;

  json::Value init_answer_;
  std::string session_id_;
  std::optional<json::Value> modes_;
  std::optional<json::Value> config_options_;
  std::optional<std::string> current_model_;
  std::optional<std::string> current_effort_;
  std::optional<std::string> pending_branch_context_;
  // Commands taken while the session was not free, in arrival order.
  std::deque<AcpDriverCommand> held_;
  bool serving_ = false;
  bool busy_ = false;
  bool ended_ = false;
};

// Applies the task's model and reasoning effort to the session; `done`
// runs when it has finished, whatever came of it.
void configure_acp_session(AcpConnection& connection, const std::optional<json::Value>& config_options,
                           const std::optional<std::string>& model, const std::optional<std::string>& effort,
                           const std::string& session_id, const protocol::RuntimeEventSender& events,
                           protocol::ProviderKind agent, std::function<void()> done);

}  // namespace orvo::providers::acp
