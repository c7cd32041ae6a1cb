#pragma once

// What one connection to an agent shares between its handlers, its session
// logic and the steps awaiting prompt answers, and the driver's slots for
// the vendor services other parts of the daemon provide.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/connection.hpp"
#include "providers/common/grok_methods.hpp"

namespace orvo::providers::acp {

// One session/prompt request whose answer has not been accounted for.
struct InFlightAcpPrompt {
  std::string session_id;
  std::optional<std::string> prompt_id;  // Grok Build only
  RpcId request_id;
};

// The prompts of the running turn in send order; a turn runs while it is
// not empty.
struct InFlightPrompts {
  std::mutex mutex;
  std::vector<InFlightAcpPrompt> entries;
};

// What later updates of a tool call inherit from earlier ones.
struct AcpToolCallRecord {
  protocol::ActivityKind kind;
  std::string title;
};

struct AcpUpdateState {
  std::mutex mutex;
  // Whether the turn produced a plan, a tool call or a chunk of text yet.
  bool turn_has_output = false;
  // Tool calls seen but not yet completed or failed, by tool-call id.
  std::map<std::string, AcpToolCallRecord> tool_calls;
};

// A permission request waiting for the user, with the option ids it
// offered: an answer naming any other id is not passed on.
struct PendingAcpPermission {
  ReplyHandle reply;
  std::vector<std::string> option_ids;
};

// Cursor CLI's questions and Grok Build's are read and answered apart.
enum class AcpQuestionStyle : std::uint8_t { cursor, grok };

struct PendingAcpQuestion {
  ReplyHandle reply;
  // What the questions were read from, kept whole for the reply.
  json::Value question_data;
  AcpQuestionStyle style;
};

// What the Grok Computer Use preparation hands over: the paths the agent is
// given and the prepared runtime, released with the handle.
struct AcpComputerUse {
  std::filesystem::path helper;
  std::filesystem::path process_directory;
  std::filesystem::path grok_home;
  std::string rules;
  std::optional<std::filesystem::path> auth_path;
  std::shared_ptr<void> runtime;
};

// Services of other parts of the daemon the driver calls. The launcher
// table installs them; tests install their own or the defaults.
struct AcpServices {
  // Size in bytes of a Kimi Code session's wire log; 0 when there is none.
  std::function<std::uint64_t(std::string_view session_id)> kimi_wire_log_size;
  // The failure Kimi Code recorded for the turn after `start`, if any. May
  // block the calling thread for up to a second.
  std::function<std::optional<std::string>(std::string_view session_id, std::uint64_t start)> kimi_turn_failure;
  // Starts looking for a Grok Build session's title when `state` is idle.
  std::function<void(std::optional<std::filesystem::path> home, std::string session_id,
                     std::shared_ptr<GrokTitleState> state, protocol::RuntimeEventSender events)>
      start_grok_title_thread;
  // Prepares Computer Use for a Grok Build launch.
  std::function<Result<AcpComputerUse>(protocol::RuntimeEventSender events)> prepare_grok_computer_use;
  // Translates one session/update the agent sent outside a session load.
  std::function<void(const json::Value& params, AcpUpdateState& state, const protocol::RuntimeEventSender& events,
                     protocol::ProviderKind kind)>
      session_update;
};

// The services the driver has on its own: no Kimi log, Grok titles from the
// default home, no Computer Use helper, and updates translated.
AcpServices default_acp_services();

// The per-connection state, made afresh for every connection.
struct AcpClient {
  protocol::RuntimeEventSender events;
  protocol::ProviderKind kind;
  // Set only while a session/load is outstanding: the history the agent
  // replays then is not shown again.
  std::shared_ptr<std::atomic<bool>> suppress_updates = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AcpUpdateState> update_state = std::make_shared<AcpUpdateState>();
  std::shared_ptr<std::mutex> permissions_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, PendingAcpPermission>> pending_permissions =
      std::make_shared<std::map<std::string, PendingAcpPermission>>();
  std::shared_ptr<std::mutex> questions_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, PendingAcpQuestion>> pending_questions =
      std::make_shared<std::map<std::string, PendingAcpQuestion>>();
  std::shared_ptr<InFlightPrompts> in_flight = std::make_shared<InFlightPrompts>();
  std::shared_ptr<GrokTitleState> grok_title = std::make_shared<GrokTitleState>(0);
  // Decides which permission requests are answered without the user.
  protocol::RuntimeMode mode = protocol::RuntimeMode::ask;
  // The isolated Grok home of the launch, where Grok Build keeps titles.
  std::optional<std::filesystem::path> grok_home;
};

}  // namespace orvo::providers::acp
