#pragma once

// Opening the OpenCode side of a task runtime: the server (shared from the
// pool, or a private one for Computer Use), the session (new, or taken over
// from the resume cursor) with the permission rules of the task's mode,
// `connected`, the context already used, and the context-limit lookup.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/settings.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/opencode/pool.hpp"
#include "providers/opencode/server.hpp"
#include "providers/opencode/usage.hpp"

namespace orvo::providers::opencode {

// What the Computer Use set-up gives one launch.
struct OpenCodeComputerUse {
  std::string config_text;           // OPENCODE_CONFIG_CONTENT for the private server
  std::filesystem::path helper;      // ORVO_COMPUTER_USE_SERVER
  std::filesystem::path process_dir; // ORVO_COMPUTER_USE_PROCESS_DIRECTORY
  std::shared_ptr<void> runtime;     // kept for the life of the session
};

// Prepares Computer Use for one launch. It lives above the providers, so
// the launcher table hands it in; without it a Computer Use start fails.
using OpenCodeComputerUseSetup = std::function<Result<OpenCodeComputerUse>(protocol::RuntimeEventSender events)>;

struct OpenCodeLaunchContext {
  OpenCodeServerPool* pool = nullptr;  // null: the daemon's pool
  OpenCodeServerTimings private_server_timings;
  ContextLimitTimings limit_timings;
  OpenCodeComputerUseSetup computer_use;
};

// An open session, ready for its event and driver threads.
struct OpenCodeSession {
  std::string session_id;
  std::string agent;
  std::shared_ptr<OpenCodeServer> server;
  std::shared_ptr<OpenCodeModelState> model_state;
  std::optional<OpenCodeComputerUse> computer_use;
};

// "plan" when either mode is plan, else "build".
std::string_view opencode_agent_name(protocol::RuntimeMode mode, protocol::InteractionMode interaction);

// The session's permission rules for the mode and agent.
json::Value opencode_permission_rules(protocol::RuntimeMode mode, std::string_view agent);

// What the newest assistant messages of a session say: the "info" chosen
// (the newest with a token count, else the newest), its model key and tokens.
struct OpenCodeMessageScan {
  bool chosen = false;
  std::optional<std::string> model;
  std::optional<std::uint64_t> tokens;
};
OpenCodeMessageScan scan_opencode_messages(const json::Value& answer);

// Steps up to the context-limit lookup; the caller adds the threads that
// serve the session. Every failure releases what was taken.
Result<OpenCodeSession> open_opencode_session(const DriverStartOptions& options,
                                              const protocol::RuntimeEventSender& events,
                                              const OpenCodeLaunchContext& context = {});

}  // namespace orvo::providers::opencode
