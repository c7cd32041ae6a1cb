#pragma once

// RuntimeEvent: what a running session's driver reports, turned into the
// kind and payload of an `event` message by convert_runtime_event. Records
// that the stored task record also holds (resume cursor, reported commands,
// activity item, thread goal) are written by their own declarations, so an
// event and the stored record carry the same JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/declare.hpp"
#include "protocol/activity.hpp"
#include "protocol/background_work.hpp"
#include "protocol/computer_permissions.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/usage.hpp"

namespace orvo::protocol {

struct PermissionOption {
  std::string id;
  std::string label;
  bool allow = false;
  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};

// The agent asks leave for a tool call.
struct PermissionPrompt {
  std::string request_id;
  std::string title;
  std::string detail;
  std::vector<PermissionOption> options;
  friend bool operator==(const PermissionPrompt&, const PermissionPrompt&) = default;
};

struct UserInputOption {
  std::string label;
  std::optional<std::string> description;  // left out when absent
  friend bool operator==(const UserInputOption&, const UserInputOption&) = default;
};

struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<UserInputOption> options;
  bool multi_select = false;
  friend bool operator==(const UserInputQuestion&, const UserInputQuestion&) = default;
};

enum class ComputerUsePhase : std::uint8_t { awaiting_approval, running, failed };

struct ComputerUseUpdate {
  std::optional<ComputerTarget> target;
  ComputerUsePhase phase = ComputerUsePhase::awaiting_approval;
  bool visible = false;
  std::optional<std::string> image_url;
  friend bool operator==(const ComputerUseUpdate&, const ComputerUseUpdate&) = default;
};

namespace runtime_event {
// Only clients send cursors; the daemon refuses to emit one.
struct RuntimeCursor {
  RuntimeEventCursor cursor;
  friend bool operator==(const RuntimeCursor&, const RuntimeCursor&) = default;
};
struct Connected {
  std::optional<ProviderResumeCursor> cursor;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct AgentPresetSelected {
  std::optional<std::string> preset;
  friend bool operator==(const AgentPresetSelected&, const AgentPresetSelected&) = default;
};
struct AutoTitleUpdated {
  std::optional<std::string> title;
  friend bool operator==(const AutoTitleUpdated&, const AutoTitleUpdated&) = default;
};
struct AvailableCommands {
  std::vector<ReportedCommand> commands;
  friend bool operator==(const AvailableCommands&, const AvailableCommands&) = default;
};
struct TurnStarted {
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {
  std::string text;
  friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
// An activity in short form.
struct Activity {
  std::optional<std::string> id;
  ActivityKind kind = ActivityKind::tool;
  std::string title;
  std::optional<std::string> detail;
  bool complete = false;
  friend bool operator==(const Activity&, const Activity&) = default;
};
struct RichActivity {
  ActivityItem item;
  friend bool operator==(const RichActivity&, const RichActivity&) = default;
};
struct BackgroundWork {
  BackgroundWorkUpdate update;
  friend bool operator==(const BackgroundWork&, const BackgroundWork&) = default;
};
struct Permission {
  PermissionPrompt prompt;
  friend bool operator==(const Permission&, const Permission&) = default;
};
struct UserInputRequested {
  std::string request_id;
  std::vector<UserInputQuestion> questions;
  friend bool operator==(const UserInputRequested&, const UserInputRequested&) = default;
};
struct ComputerUseUpdated {
  ComputerUseUpdate update;
  friend bool operator==(const ComputerUseUpdated&, const ComputerUseUpdated&) = default;
};
struct SteerAccepted {
  std::string message;
  friend bool operator==(const SteerAccepted&, const SteerAccepted&) = default;
};
struct SteerRejected {
  std::string message;
  std::string reason;
  friend bool operator==(const SteerRejected&, const SteerRejected&) = default;
};
struct UsageUpdated {
  std::optional<std::uint64_t> context_tokens;
  std::optional<std::uint64_t> context_window;
  friend bool operator==(const UsageUpdated&, const UsageUpdated&) = default;
};
struct PlanUsageUpdated {
  PlanUsage usage;
  friend bool operator==(const PlanUsageUpdated&, const PlanUsageUpdated&) = default;
};
struct GoalUpdated {
  std::optional<ThreadGoal> goal;
  friend bool operator==(const GoalUpdated&, const GoalUpdated&) = default;
};
struct TurnFinished {
  bool success = false;
  std::optional<std::string> summary;
  friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct ProcessExited {
  friend bool operator==(const ProcessExited&, const ProcessExited&) = default;
};
}  // namespace runtime_event

using RuntimeEvent =
    std::variant<runtime_event::RuntimeCursor, runtime_event::Connected, runtime_event::AgentPresetSelected,
                 runtime_event::AutoTitleUpdated, runtime_event::AvailableCommands, runtime_event::TurnStarted,
                 runtime_event::TextDelta, runtime_event::ReasoningDelta, runtime_event::Activity,
                 runtime_event::RichActivity, runtime_event::BackgroundWork, runtime_event::Permission,
                 runtime_event::UserInputRequested, runtime_event::ComputerUseUpdated, runtime_event::SteerAccepted,
                 runtime_event::SteerRejected, runtime_event::UsageUpdated, runtime_event::PlanUsageUpdated,
                 runtime_event::GoalUpdated, runtime_event::TurnFinished, runtime_event::Error,
                 runtime_event::ProcessExited>;

// One session runtime's events: the driver's threads hold the senders, the
// session's events thread the receiver.
using RuntimeEventSender = Sender<RuntimeEvent>;
using RuntimeEventReceiver = Receiver<RuntimeEvent>;

// An event as clients receive it: its kind and its payload, already written
// as compact JSON text, so that the hub embeds it in the message unchanged
// rather than building and walking a value tree for every event.
struct WireEvent {
  std::string kind;
  std::string payload;
  friend bool operator==(const WireEvent&, const WireEvent&) = default;
};

// The event's kind and payload as clients receive them. Pure: takes no lock.
// Fails for the client-only cursor and for a record that cannot be written
// (a path that is not UTF-8).
Result<WireEvent> convert_runtime_event(RuntimeEvent event);

ORVO_JSON_DECLARE(PermissionPrompt);
ORVO_JSON_DECLARE(UserInputQuestion);
ORVO_JSON_DECLARE(ComputerUsePhase);
ORVO_JSON_DECLARE(ComputerUseUpdate);

}  // namespace orvo::protocol
