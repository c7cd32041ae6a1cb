#pragma once

// Command: what the front end asks of the daemon, the `command` of a request.
// Internally tagged by `type`, 48 variants in a fixed order; the variant's
// index in `Command` is the command's index (routing uses it). The tag may
// also be given as that index, and the whole command as an array of the tag
// and the body in declaration order.
//
// Variants whose body reader has not been written yet are declared with an
// empty body and fail with "the body of `TAG` is not read yet"; giving such a
// body its members here, its json_record in command.cpp, and turning its
// pending_variant there into a struct_variant, is all a body needs. Whether
// a command runs in its session's mailbox is declared there too, beside its
// tag.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.hpp"
#include "json/value.hpp"
#include "protocol/computer_tool_request.hpp"
#include "protocol/session_options.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"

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
  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};
struct ProbeProvider {
  friend bool operator==(const ProbeProvider&, const ProbeProvider&) = default;
};
struct FetchPlanUsage {
  friend bool operator==(const FetchPlanUsage&, const FetchPlanUsage&) = default;
};
struct ProbeComputerPermissions {
  friend bool operator==(const ProbeComputerPermissions&, const ProbeComputerPermissions&) = default;
};
struct LoadUsageHistory {
  friend bool operator==(const LoadUsageHistory&, const LoadUsageHistory&) = default;
};
struct LoadSkills {
  friend bool operator==(const LoadSkills&, const LoadSkills&) = default;
};
struct SetSkillsEnabled {
  friend bool operator==(const SetSkillsEnabled&, const SetSkillsEnabled&) = default;
};
struct TrashSkills {
  friend bool operator==(const TrashSkills&, const TrashSkills&) = default;
};
struct LoadTaskState {
  friend bool operator==(const LoadTaskState&, const LoadTaskState&) = default;
};
struct SaveTaskState {
  friend bool operator==(const SaveTaskState&, const SaveTaskState&) = default;
};
struct RemoveSession {
  friend bool operator==(const RemoveSession&, const RemoveSession&) = default;
};
struct HydrateSession {
  friend bool operator==(const HydrateSession&, const HydrateSession&) = default;
};
struct SearchSessionMessages {
  friend bool operator==(const SearchSessionMessages&, const SearchSessionMessages&) = default;
};
struct LoadComposerDrafts {
  friend bool operator==(const LoadComposerDrafts&, const LoadComposerDrafts&) = default;
};
struct SaveComposerDrafts {
  friend bool operator==(const SaveComposerDrafts&, const SaveComposerDrafts&) = default;
};
struct ApplyComposerDraftChanges {
  friend bool operator==(const ApplyComposerDraftChanges&, const ApplyComposerDraftChanges&) = default;
};
struct StoreBlob {
  friend bool operator==(const StoreBlob&, const StoreBlob&) = default;
};
struct ImportAttachment {
  friend bool operator==(const ImportAttachment&, const ImportAttachment&) = default;
};
struct ImportPathAttachment {
  friend bool operator==(const ImportPathAttachment&, const ImportPathAttachment&) = default;
};
struct ReadBlob {
  friend bool operator==(const ReadBlob&, const ReadBlob&) = default;
};
struct ReadAttachment {
  friend bool operator==(const ReadAttachment&, const ReadAttachment&) = default;
};
struct SweepBlobs {
  friend bool operator==(const SweepBlobs&, const SweepBlobs&) = default;
};
struct ForkSessionFromResponse {
  friend bool operator==(const ForkSessionFromResponse&, const ForkSessionFromResponse&) = default;
};
struct RewindSessionToMessage {
  friend bool operator==(const RewindSessionToMessage&, const RewindSessionToMessage&) = default;
};
struct ForkProviderSession {
  friend bool operator==(const ForkProviderSession&, const ForkProviderSession&) = default;
};
struct Workspace {
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
struct OpenTerminal {
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
struct WriteTerminal {
  friend bool operator==(const WriteTerminal&, const WriteTerminal&) = default;
};
struct ResizeTerminal {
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
