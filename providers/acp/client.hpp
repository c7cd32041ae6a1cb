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
#include "protocol/provider.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/connection.hpp"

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

struct AcpUpdateState {
  std::mutex mutex;
  // Whether the turn produced a plan, a tool call or a chunk of text yet.
  bool turn_has_output = false;
};

// 0 idle, 1 a title thread runs, 2 a title was found.
using GrokTitleState = std::atomic<std::uint8_t>;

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
// table installs them; the defaults stand in until those parts exist.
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

// The services as they stand in this build: no Kimi log, no Grok title, no
// Computer Use helper, and updates not shown.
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
  std::shared_ptr<std::map<std::string, ReplyHandle>> pending_permissions =
      std::make_shared<std::map<std::string, ReplyHandle>>();
  std::shared_ptr<InFlightPrompts> in_flight = std::make_shared<InFlightPrompts>();
  std::shared_ptr<GrokTitleState> grok_title = std::make_shared<GrokTitleState>(0);
  bool auto_answer_permissions = false;
};

}  // namespace orvo::providers::acp
