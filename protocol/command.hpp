#pragma once

// Command: what the front end asks of the daemon, the `command` of a request.
// Internally tagged by `type`, 48 variants in a fixed order; the variant's
// index in `Command` is the command's index (routing uses it). The tag may
// also be given as that index, and the whole command as an array of the tag
// and the body in declaration order.
//
// A body's members stand here and its json_record in command.cpp (or
// command_bodies.hpp), whose json_union lists every variant with its tag.
// Whether a command runs in its session's mailbox is declared there too,
// beside its tag. A malformed body fails the whole command; nested records
// are read by their own entry points, compiled in their own files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "json/value.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command_records.hpp"
#include "protocol/composer_draft.hpp"
#include "protocol/computer_tool_request.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_fork_request.hpp"
#include "protocol/settings.hpp"
#include "protocol/session_options.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"
#include "protocol/workspace_operation.hpp"

namespace orvo::protocol {

namespace command {

struct AttachSession {
  friend bool operator==(const AttachSession&, const AttachSession&) = default;
};
struct Start {
  WireDriverStartOptions options;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Prompt {
  std::string prompt;
  friend bool operator==(const Prompt&, const Prompt&) = default;
};
struct Steer {
  std::string prompt;
  friend bool operator==(const Steer&, const Steer&) = default;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct CancelComputerUse {
  friend bool operator==(const CancelComputerUse&, const CancelComputerUse&) = default;
};
struct RefreshBackgroundWork {
  friend bool operator==(const RefreshBackgroundWork&, const RefreshBackgroundWork&) = default;
};
struct StopBackgroundWork {
  json::Value key;
  std::string control_id;
  friend bool operator==(const StopBackgroundWork&, const StopBackgroundWork&) = default;
};
struct Respond {
  std::string request_id;
  std::string option_id;
  friend bool operator==(const Respond&, const Respond&) = default;
};
struct RespondUserInput {
  std::string request_id;
  std::vector<UserInputAnswer> answers;
  friend bool operator==(const RespondUserInput&, const RespondUserInput&) = default;
};
struct Goal {
  GoalOperation operation;
  friend bool operator==(const Goal&, const Goal&) = default;
};
struct RunComputerTool {
  WireComputerToolRequest request;
  friend bool operator==(const RunComputerTool&, const RunComputerTool&) = default;
};
struct RejectComputerTool {
  WireComputerToolRequest request;
  std::string reason;
  friend bool operator==(const RejectComputerTool&, const RejectComputerTool&) = default;
};
struct ApplyOptions {
  WireSessionOptions options;
  friend bool operator==(const ApplyOptions&, const ApplyOptions&) = default;
};
struct Rollback {
  std::uint64_t turns = 0;
  friend bool operator==(const Rollback&, const Rollback&) = default;
};
struct Fork {
  std::uint64_t turns_to_remove = 0;
  friend bool operator==(const Fork&, const Fork&) = default;
};
struct GetSettings {
  friend bool operator==(const GetSettings&, const GetSettings&) = default;
};
struct UpdateSettings {
  DaemonSettings settings;
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};
struct ProbeProvider {
  ProviderKind provider = ProviderKind::codex;
  std::optional<std::string> binary_override;  // a file path
  bool discover_models = false;
  bool probe_version = false;
  friend bool operator==(const ProbeProvider&, const ProbeProvider&) = default;
};
struct FetchPlanUsage {
  ProviderKind provider = ProviderKind::codex;
  std::optional<std::string> binary_override;  // grok only
  std::optional<std::string> cli_version;      // claude only
  friend bool operator==(const FetchPlanUsage&, const FetchPlanUsage&) = default;
};
struct ProbeComputerPermissions {
  bool prompt = false;  // ask the user for the permissions, not only their state
  friend bool operator==(const ProbeComputerPermissions&, const ProbeComputerPermissions&) = default;
};
struct LoadUsageHistory {
  UsageHistoryRange window;
  std::vector<std::filesystem::path> project_roots;
  friend bool operator==(const LoadUsageHistory&, const LoadUsageHistory&) = default;
};
struct LoadSkills {
  std::vector<SkillProject> projects;
  friend bool operator==(const LoadSkills&, const LoadSkills&) = default;
};
struct SetSkillsEnabled {
  std::vector<std::filesystem::path> dirs;
  bool enabled = false;
  friend bool operator==(const SetSkillsEnabled&, const SetSkillsEnabled&) = default;
};
struct TrashSkills {
  std::vector<std::filesystem::path> dirs;
  friend bool operator==(const TrashSkills&, const TrashSkills&) = default;
};
struct LoadTaskState {
  friend bool operator==(const LoadTaskState&, const LoadTaskState&) = default;
};
struct SaveTaskState {
  std::vector<Project> projects;
  // Checked as UUIDs and otherwise unused: the daemon knows its live tasks.
  std::vector<Uuid> live_session_ids;
  std::vector<AgentSession> sessions;
  friend bool operator==(const SaveTaskState&, const SaveTaskState&) = default;
};
struct RemoveSession {
  friend bool operator==(const RemoveSession&, const RemoveSession&) = default;
};
struct HydrateSession {
  Uuid session_id;
  friend bool operator==(const HydrateSession&, const HydrateSession&) = default;
};
struct SearchSessionMessages {
  std::string query;
  std::uint64_t limit = 0;
  friend bool operator==(const SearchSessionMessages&, const SearchSessionMessages&) = default;
};
struct LoadComposerDrafts {
  friend bool operator==(const LoadComposerDrafts&, const LoadComposerDrafts&) = default;
};
struct SaveComposerDrafts {
  ComposerDrafts drafts;
  std::uint64_t generation = 0;
  friend bool operator==(const SaveComposerDrafts&, const SaveComposerDrafts&) = default;
};
struct ApplyComposerDraftChanges {
  std::vector<ComposerDraftChange> changes;
  friend bool operator==(const ApplyComposerDraftChanges&, const ApplyComposerDraftChanges&) = default;
};
struct StoreBlob {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;  // decoded while the command is read
  friend bool operator==(const StoreBlob&, const StoreBlob&) = default;
};
struct ImportAttachment {
  std::string name;
  AttachmentUpload upload;
  friend bool operator==(const ImportAttachment&, const ImportAttachment&) = default;
};
struct ImportPathAttachment {
  std::filesystem::path path;
  friend bool operator==(const ImportPathAttachment&, const ImportPathAttachment&) = default;
};
struct ReadBlob {
  std::string reference;
  friend bool operator==(const ReadBlob&, const ReadBlob&) = default;
};
struct ReadAttachment {
  std::string reference;
  std::filesystem::path path;
  friend bool operator==(const ReadAttachment&, const ReadAttachment&) = default;
};
struct SweepBlobs {
  friend bool operator==(const SweepBlobs&, const SweepBlobs&) = default;
};
struct ForkSessionFromResponse {
  std::uint64_t turn_count = 0;
  friend bool operator==(const ForkSessionFromResponse&, const ForkSessionFromResponse&) = default;
};
struct RewindSessionToMessage {
  std::uint64_t turn_count = 0;
  friend bool operator==(const RewindSessionToMessage&, const RewindSessionToMessage&) = default;
};
struct ForkProviderSession {
  ProviderSessionForkRequest request;
  friend bool operator==(const ForkProviderSession&, const ForkProviderSession&) = default;
};
struct Workspace {
  WorkspaceOperation operation;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct OpenTerminal {
  std::filesystem::path cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct WriteTerminal {
  std::vector<std::uint8_t> data;  // decoded while the command is read
  friend bool operator==(const WriteTerminal&, const WriteTerminal&) = default;
};
struct ResizeTerminal {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeTerminal&, const ResizeTerminal&) = default;
};
struct CloseTerminal {
  friend bool operator==(const CloseTerminal&, const CloseTerminal&) = default;
};
struct CloseSession {
  friend bool operator==(const CloseSession&, const CloseSession&) = default;
};
}  // namespace command

using Command = std::variant<
    command::AttachSession,
    command::Start,
    command::Prompt,
    command::Steer,
    command::Cancel,
    command::CancelComputerUse,
    command::RefreshBackgroundWork,
    command::StopBackgroundWork,
    command::Respond,
    command::RespondUserInput,
    command::Goal,
    command::RunComputerTool,
    command::RejectComputerTool,
    command::ApplyOptions,
    command::Rollback,
    command::Fork,
    command::GetSettings,
    command::UpdateSettings,
    command::ProbeProvider,
    command::FetchPlanUsage,
    command::ProbeComputerPermissions,
    command::LoadUsageHistory,
    command::LoadSkills,
    command::SetSkillsEnabled,
    command::TrashSkills,
    command::LoadTaskState,
    command::SaveTaskState,
    command::RemoveSession,
    command::HydrateSession,
    command::SearchSessionMessages,
    command::LoadComposerDrafts,
    command::SaveComposerDrafts,
    command::ApplyComposerDraftChanges,
    command::StoreBlob,
    command::ImportAttachment,
    command::ImportPathAttachment,
    command::ReadBlob,
    command::ReadAttachment,
    command::SweepBlobs,
    command::ForkSessionFromResponse,
    command::RewindSessionToMessage,
    command::ForkProviderSession,
    command::Workspace,
    command::OpenTerminal,
    command::WriteTerminal,
    command::ResizeTerminal,
    command::CloseTerminal,
    command::CloseSession>;

inline constexpr std::size_t command_count = std::variant_size_v<Command>;

// The command's tag, as the front end spells it.
std::string_view command_tag(const Command& command);
std::string_view command_tag(std::size_t index);

// Whether the command at `index` of Command runs in its session's mailbox,
// strictly in order with the session's other such commands.
bool runs_in_session_mailbox(std::size_t index);

namespace command {
// Found by argument-dependent lookup through the alternatives' namespace.
ORVO_JSON_DECLARE(Command);
}  // namespace command

}  // namespace orvo::protocol
