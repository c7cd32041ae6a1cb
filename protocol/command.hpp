#pragma once

// Command: what the front end asks of the daemon, the `command` of a request.
// Internally tagged by `type`, 48 variants in a fixed order; the variant's
// index in `Command` is the command's index (routing uses it). The tag may
// also be given as that index, and the whole command as an array of the tag
// and the body in declaration order.
//
// Variants whose body reader has not been written yet are declared with an
// empty body and fail with "the body of `TAG` is not read yet"; giving such a
// body its fields and Record, and turning its declaration below into a
// struct_variant, is all a body needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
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

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::command::Start> {
  using T = orvo::protocol::command::Start;
  static constexpr std::string_view name = "Start";
  static inline const auto fields = std::tuple{
      json::field("options", &T::options),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Prompt> {
  using T = orvo::protocol::command::Prompt;
  static constexpr std::string_view name = "Prompt";
  static inline const auto fields = std::tuple{
      json::field("prompt", &T::prompt),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Steer> {
  using T = orvo::protocol::command::Steer;
  static constexpr std::string_view name = "Steer";
  static inline const auto fields = std::tuple{
      json::field("prompt", &T::prompt),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::StopBackgroundWork> {
  using T = orvo::protocol::command::StopBackgroundWork;
  static constexpr std::string_view name = "StopBackgroundWork";
  static inline const auto fields = std::tuple{
      json::field("key", &T::key),
      json::field("controlId", &T::control_id),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Respond> {
  using T = orvo::protocol::command::Respond;
  static constexpr std::string_view name = "Respond";
  static inline const auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("optionId", &T::option_id),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::RespondUserInput> {
  using T = orvo::protocol::command::RespondUserInput;
  static constexpr std::string_view name = "RespondUserInput";
  static inline const auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("answers", &T::answers),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Goal> {
  using T = orvo::protocol::command::Goal;
  static constexpr std::string_view name = "Goal";
  static inline const auto fields = std::tuple{
      json::field("operation", &T::operation),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::RunComputerTool> {
  using T = orvo::protocol::command::RunComputerTool;
  static constexpr std::string_view name = "RunComputerTool";
  static inline const auto fields = std::tuple{
      json::field("request", &T::request),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::RejectComputerTool> {
  using T = orvo::protocol::command::RejectComputerTool;
  static constexpr std::string_view name = "RejectComputerTool";
  static inline const auto fields = std::tuple{
      json::field("request", &T::request),
      json::field("reason", &T::reason),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::ApplyOptions> {
  using T = orvo::protocol::command::ApplyOptions;
  static constexpr std::string_view name = "ApplyOptions";
  static inline const auto fields = std::tuple{
      json::field("options", &T::options),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Rollback> {
  using T = orvo::protocol::command::Rollback;
  static constexpr std::string_view name = "Rollback";
  static inline const auto fields = std::tuple{
      json::field("turns", &T::turns).with<json::Usize>(),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::command::Fork> {
  using T = orvo::protocol::command::Fork;
  static constexpr std::string_view name = "Fork";
  static inline const auto fields = std::tuple{
      json::field("turnsToRemove", &T::turns_to_remove).with<json::Usize>(),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::Command> {
  static constexpr std::string_view name = "Command";
  static constexpr auto tagging = json::internally_tagged("type");
  static constexpr auto variants = std::tuple{
      json::unit_variant<orvo::protocol::command::AttachSession>("attachSession", "AttachSession"),
      json::struct_variant<orvo::protocol::command::Start>("start", "Start"),
      json::struct_variant<orvo::protocol::command::Prompt>("prompt", "Prompt"),
      json::struct_variant<orvo::protocol::command::Steer>("steer", "Steer"),
      json::unit_variant<orvo::protocol::command::Cancel>("cancel", "Cancel"),
      json::unit_variant<orvo::protocol::command::CancelComputerUse>("cancelComputerUse", "CancelComputerUse"),
      json::unit_variant<orvo::protocol::command::RefreshBackgroundWork>("refreshBackgroundWork", "RefreshBackgroundWork"),
      json::struct_variant<orvo::protocol::command::StopBackgroundWork>("stopBackgroundWork", "StopBackgroundWork"),
      json::struct_variant<orvo::protocol::command::Respond>("respond", "Respond"),
      json::struct_variant<orvo::protocol::command::RespondUserInput>("respondUserInput", "RespondUserInput"),
      json::struct_variant<orvo::protocol::command::Goal>("goal", "Goal"),
      json::struct_variant<orvo::protocol::command::RunComputerTool>("runComputerTool", "RunComputerTool"),
      json::struct_variant<orvo::protocol::command::RejectComputerTool>("rejectComputerTool", "RejectComputerTool"),
      json::struct_variant<orvo::protocol::command::ApplyOptions>("applyOptions", "ApplyOptions"),
      json::struct_variant<orvo::protocol::command::Rollback>("rollback", "Rollback"),
      json::struct_variant<orvo::protocol::command::Fork>("fork", "Fork"),
      json::unit_variant<orvo::protocol::command::GetSettings>("getSettings", "GetSettings"),
      json::pending_variant<orvo::protocol::command::UpdateSettings>("updateSettings", "UpdateSettings"),
      json::pending_variant<orvo::protocol::command::ProbeProvider>("probeProvider", "ProbeProvider"),
      json::pending_variant<orvo::protocol::command::FetchPlanUsage>("fetchPlanUsage", "FetchPlanUsage"),
      json::pending_variant<orvo::protocol::command::ProbeComputerPermissions>("probeComputerPermissions", "ProbeComputerPermissions"),
      json::pending_variant<orvo::protocol::command::LoadUsageHistory>("loadUsageHistory", "LoadUsageHistory"),
      json::pending_variant<orvo::protocol::command::LoadSkills>("loadSkills", "LoadSkills"),
      json::pending_variant<orvo::protocol::command::SetSkillsEnabled>("setSkillsEnabled", "SetSkillsEnabled"),
      json::pending_variant<orvo::protocol::command::TrashSkills>("trashSkills", "TrashSkills"),
      json::unit_variant<orvo::protocol::command::LoadTaskState>("loadTaskState", "LoadTaskState"),
      json::pending_variant<orvo::protocol::command::SaveTaskState>("saveTaskState", "SaveTaskState"),
      json::unit_variant<orvo::protocol::command::RemoveSession>("removeSession", "RemoveSession"),
      json::pending_variant<orvo::protocol::command::HydrateSession>("hydrateSession", "HydrateSession"),
      json::pending_variant<orvo::protocol::command::SearchSessionMessages>("searchSessionMessages", "SearchSessionMessages"),
      json::unit_variant<orvo::protocol::command::LoadComposerDrafts>("loadComposerDrafts", "LoadComposerDrafts"),
      json::pending_variant<orvo::protocol::command::SaveComposerDrafts>("saveComposerDrafts", "SaveComposerDrafts"),
      json::pending_variant<orvo::protocol::command::ApplyComposerDraftChanges>("applyComposerDraftChanges", "ApplyComposerDraftChanges"),
      json::pending_variant<orvo::protocol::command::StoreBlob>("storeBlob", "StoreBlob"),
      json::pending_variant<orvo::protocol::command::ImportAttachment>("importAttachment", "ImportAttachment"),
      json::pending_variant<orvo::protocol::command::ImportPathAttachment>("importPathAttachment", "ImportPathAttachment"),
      json::pending_variant<orvo::protocol::command::ReadBlob>("readBlob", "ReadBlob"),
      json::pending_variant<orvo::protocol::command::ReadAttachment>("readAttachment", "ReadAttachment"),
      json::unit_variant<orvo::protocol::command::SweepBlobs>("sweepBlobs", "SweepBlobs"),
      json::pending_variant<orvo::protocol::command::ForkSessionFromResponse>("forkSessionFromResponse", "ForkSessionFromResponse"),
      json::pending_variant<orvo::protocol::command::RewindSessionToMessage>("rewindSessionToMessage", "RewindSessionToMessage"),
      json::pending_variant<orvo::protocol::command::ForkProviderSession>("forkProviderSession", "ForkProviderSession"),
      json::pending_variant<orvo::protocol::command::Workspace>("workspace", "Workspace"),
      json::pending_variant<orvo::protocol::command::OpenTerminal>("openTerminal", "OpenTerminal"),
      json::pending_variant<orvo::protocol::command::WriteTerminal>("writeTerminal", "WriteTerminal"),
      json::pending_variant<orvo::protocol::command::ResizeTerminal>("resizeTerminal", "ResizeTerminal"),
      json::unit_variant<orvo::protocol::command::CloseTerminal>("closeTerminal", "CloseTerminal"),
      json::unit_variant<orvo::protocol::command::CloseSession>("closeSession", "CloseSession"),
  };
};
