// The command family: the bodies that are read so far, the records they
// carry (session options, Computer Use tool calls, user-input answers), and
// the Command union itself.

#include "protocol/command.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// The six options that start and applyOptions share, in their written order.
template <class T>
constexpr auto session_option_fields() {
  return std::tuple{
      json::field("mode", &T::mode),
      json::field("interactionMode", &T::interaction_mode),
      json::field("model", &T::model),
      json::field("reasoningEffort", &T::reasoning_effort),
      json::field("serviceTier", &T::service_tier),
      json::field("contextWindow", &T::context_window),
  };
}

constexpr auto json_record(json::Of<WireDriverStartOptions>) {
  using T = WireDriverStartOptions;
  return json::record("WireDriverStartOptions",
                      json::field("provider", &T::provider),
                      json::field("binary", &T::binary),
                      json::field("cwd", &T::cwd),
                      session_option_fields<T>(),
                      json::field("agentPreset", &T::agent_preset),
                      json::field("computerUseEnabled", &T::computer_use_enabled),
                      json::field("providerCursor", &T::provider_cursor));
}
ORVO_JSON_DEFINE(WireDriverStartOptions);

constexpr auto json_record(json::Of<WireSessionOptions>) {
  return json::record("WireSessionOptions", session_option_fields<WireSessionOptions>());
}
ORVO_JSON_DEFINE(WireSessionOptions);

constexpr auto json_record(json::Of<WireComputerToolRequest>) {
  return json::record("WireComputerToolRequest",
                      json::field("callId", &WireComputerToolRequest::call_id),
                      json::field("tool", &WireComputerToolRequest::tool),
                      json::field("arguments", &WireComputerToolRequest::arguments));
}
ORVO_JSON_DEFINE(WireComputerToolRequest);

constexpr auto json_record(json::Of<UserInputAnswer>) {
  return json::record("UserInputAnswer",
                      json::field("questionId", &UserInputAnswer::question_id),
                      json::field("answers", &UserInputAnswer::answers));
}
ORVO_JSON_DEFINE(UserInputAnswer);

namespace command {

constexpr auto json_record(json::Of<Start>) {
  return json::record("Start",
                      json::field("options", &Start::options));
}

constexpr auto json_record(json::Of<Prompt>) {
  return json::record("Prompt",
                      json::field("prompt", &Prompt::prompt));
}

constexpr auto json_record(json::Of<Steer>) {
  return json::record("Steer",
                      json::field("prompt", &Steer::prompt));
}

constexpr auto json_record(json::Of<StopBackgroundWork>) {
  return json::record("StopBackgroundWork",
                      json::field("key", &StopBackgroundWork::key),
                      json::field("controlId", &StopBackgroundWork::control_id));
}

constexpr auto json_record(json::Of<Respond>) {
  return json::record("Respond",
                      json::field("requestId", &Respond::request_id),
                      json::field("optionId", &Respond::option_id));
}

constexpr auto json_record(json::Of<RespondUserInput>) {
  return json::record("RespondUserInput",
                      json::field("requestId", &RespondUserInput::request_id),
                      json::field("answers", &RespondUserInput::answers));
}

constexpr auto json_record(json::Of<Goal>) {
  return json::record("Goal",
                      json::field("operation", &Goal::operation));
}

constexpr auto json_record(json::Of<RunComputerTool>) {
  return json::record("RunComputerTool",
                      json::field("request", &RunComputerTool::request));
}

constexpr auto json_record(json::Of<RejectComputerTool>) {
  return json::record("RejectComputerTool",
                      json::field("request", &RejectComputerTool::request),
                      json::field("reason", &RejectComputerTool::reason));
}

constexpr auto json_record(json::Of<ApplyOptions>) {
  return json::record("ApplyOptions",
                      json::field("options", &ApplyOptions::options));
}

constexpr auto json_record(json::Of<Rollback>) {
  return json::record("Rollback",
                      json::field("turns", &Rollback::turns).with<json::Usize>());
}

constexpr auto json_record(json::Of<Fork>) {
  return json::record("Fork",
                      json::field("turnsToRemove", &Fork::turns_to_remove).with<json::Usize>());
}

// Marks a command that runs in its session's mailbox.
constexpr std::uint32_t session = 1;

constexpr auto json_union(json::Of<Command>) {
  return json::union_of("Command", json::internally_tagged("type"),
                        json::unit_variant<AttachSession>("attachSession").flag(session),
                        json::struct_variant<Start>("start").flag(session),
                        json::struct_variant<Prompt>("prompt").flag(session),
                        json::struct_variant<Steer>("steer").flag(session),
                        json::unit_variant<Cancel>("cancel").flag(session),
                        json::unit_variant<CancelComputerUse>("cancelComputerUse").flag(session),
                        json::unit_variant<RefreshBackgroundWork>("refreshBackgroundWork").flag(session),
                        json::struct_variant<StopBackgroundWork>("stopBackgroundWork").flag(session),
                        json::struct_variant<Respond>("respond").flag(session),
                        json::struct_variant<RespondUserInput>("respondUserInput").flag(session),
                        json::struct_variant<Goal>("goal"),
                        json::struct_variant<RunComputerTool>("runComputerTool").flag(session),
                        json::struct_variant<RejectComputerTool>("rejectComputerTool").flag(session),
                        json::struct_variant<ApplyOptions>("applyOptions").flag(session),
                        json::struct_variant<Rollback>("rollback").flag(session),
                        json::struct_variant<Fork>("fork").flag(session),
                        json::unit_variant<GetSettings>("getSettings"),
                        json::pending_variant<UpdateSettings>("updateSettings"),
                        json::pending_variant<ProbeProvider>("probeProvider"),
                        json::pending_variant<FetchPlanUsage>("fetchPlanUsage"),
                        json::pending_variant<ProbeComputerPermissions>("probeComputerPermissions"),
                        json::pending_variant<LoadUsageHistory>("loadUsageHistory"),
                        json::pending_variant<LoadSkills>("loadSkills"),
                        json::pending_variant<SetSkillsEnabled>("setSkillsEnabled"),
                        json::pending_variant<TrashSkills>("trashSkills"),
                        json::unit_variant<LoadTaskState>("loadTaskState"),
                        json::pending_variant<SaveTaskState>("saveTaskState"),
                        json::unit_variant<RemoveSession>("removeSession").flag(session),
                        json::pending_variant<HydrateSession>("hydrateSession"),
                        json::pending_variant<SearchSessionMessages>("searchSessionMessages"),
                        json::unit_variant<LoadComposerDrafts>("loadComposerDrafts"),
                        json::pending_variant<SaveComposerDrafts>("saveComposerDrafts"),
                        json::pending_variant<ApplyComposerDraftChanges>("applyComposerDraftChanges"),
                        json::pending_variant<StoreBlob>("storeBlob"),
                        json::pending_variant<ImportAttachment>("importAttachment"),
                        json::pending_variant<ImportPathAttachment>("importPathAttachment"),
                        json::pending_variant<ReadBlob>("readBlob"),
                        json::pending_variant<ReadAttachment>("readAttachment"),
                        json::unit_variant<SweepBlobs>("sweepBlobs"),
                        json::pending_variant<ForkSessionFromResponse>("forkSessionFromResponse").flag(session),
                        json::pending_variant<RewindSessionToMessage>("rewindSessionToMessage").flag(session),
                        json::pending_variant<ForkProviderSession>("forkProviderSession"),
                        json::pending_variant<Workspace>("workspace"),
                        json::pending_variant<OpenTerminal>("openTerminal").flag(session),
                        json::pending_variant<WriteTerminal>("writeTerminal").flag(session),
                        json::pending_variant<ResizeTerminal>("resizeTerminal").flag(session),
                        json::unit_variant<CloseTerminal>("closeTerminal").flag(session),
                        json::unit_variant<CloseSession>("closeSession").flag(session));
}
ORVO_JSON_DEFINE(Command);

}  // namespace command

std::string_view command_tag(const Command& command) { return json::variant_tag<Command>(command.index()); }

std::string_view command_tag(std::size_t index) { return json::variant_tag<Command>(index); }

bool runs_in_session_mailbox(std::size_t index) {
  return index < command_count && (json::variant_flags<Command>(index) & command::session) != 0;
}

}  // namespace orvo::protocol
