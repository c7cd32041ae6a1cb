// The command family: the bodies, the session records they carry (session
// options, Computer Use tool calls, user-input answers), and the Command
// union itself. Larger nested records (task records, workspace operations,
// fork requests, uploads) are read through their own entry points.

#include "protocol/command.hpp"

#include "json/base64_bytes.hpp"
#include "json/define.hpp"
#include "json/pair.hpp"

namespace orvo::protocol {

// The six options that start and applyOptions share, in their written order.
template <class T>
constexpr auto session_option_fields() {
  // T must have members with these names, so renaming one means changing both option records. A
  // key added here appears in start and applyOptions alike, and since records also have an array
  // form, its place in the tuple shifts the fields after it.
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
  // The shared tuple goes in after `cwd`: three keys, then the six options, then three more, so
  // `mode` is the fourth of twelve, `contextWindow` the ninth and `agentPreset` the tenth.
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
  // There is no key here for provider, binary or cwd, so applyOptions cannot name new ones; they
  // come with the start options.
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
  // `answers` occurs at two levels: the respondUserInput body has a key of that name, and so does
  // each answer record, where `questionId` ties the values to their question.
  return json::record("UserInputAnswer",
                      json::field("questionId", &UserInputAnswer::question_id),
                      json::field("answers", &UserInputAnswer::answers));
}
ORVO_JSON_DEFINE(UserInputAnswer);

namespace command {

// The bodies in this namespace have no define of their own, as the Command union below reaches
// them. Here the options stay nested, as in {"type":"start","options":{...}}, and do not stand
// flat beside the tag.
constexpr auto json_record(json::Of<Start>) {
  return json::record("Start",
                      json::field("options", &Start::options));
}

constexpr auto json_record(json::Of<Prompt>) {
  return json::record("Prompt",
                      json::field("prompt", &Prompt::prompt));
}

// This body has the same shape as that of prompt, so the tag alone tells the two apart.
constexpr auto json_record(json::Of<Steer>) {
  return json::record("Steer",
                      json::field("prompt", &Steer::prompt));
}

constexpr auto json_record(json::Of<StopBackgroundWork>) {
  // Both keys bear the names they have in a BackgroundWorkItem, so a stop request can be filled
  // from the item it is meant to stop.
  return json::record("StopBackgroundWork",
                      json::field("key", &StopBackgroundWork::key),
                      json::field("controlId", &StopBackgroundWork::control_id));
}

constexpr auto json_record(json::Of<Respond>) {
  // The envelope in client_message.cpp has a `requestId` too. This one sits a level deeper, inside
  // `command`, and is a separate value; the same holds for respondUserInput.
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
  // The operation nests whole under one key, so none of its own keys can clash with the command's
  // `type`.
  return json::record("Goal",
                      json::field("operation", &Goal::operation));
}

constexpr auto json_record(json::Of<RunComputerTool>) {
  return json::record("RunComputerTool",
                      json::field("request", &RunComputerTool::request));
}

constexpr auto json_record(json::Of<RejectComputerTool>) {
  // The request stands under the same key as in runComputerTool, with the reason beside it.
  return json::record("RejectComputerTool",
                      json::field("request", &RejectComputerTool::request),
                      json::field("reason", &RejectComputerTool::reason));
}

constexpr auto json_record(json::Of<ApplyOptions>) {
  return json::record("ApplyOptions",
                      json::field("options", &ApplyOptions::options));
}

constexpr auto json_record(json::Of<Rollback>) {
  // The count passes through json::Usize, as the turn counts of AgentTurn and Checkpoint do,
  // rather than being read as the plain member type.
  return json::record("Rollback",
                      json::field("turns", &Rollback::turns).with<json::Usize>());
}

constexpr auto json_record(json::Of<Fork>) {
  return json::record("Fork",
                      json::field("turnsToRemove", &Fork::turns_to_remove).with<json::Usize>());
}

constexpr auto json_record(json::Of<UpdateSettings>) {
  return json::record("UpdateSettings", json::field("settings", &UpdateSettings::settings));
}

constexpr auto json_record(json::Of<ProbeProvider>) {
  using T = ProbeProvider;
  // ProviderProbe has no field for a version: what `probeVersion` asks about travels beside the
  // probe in the reply.
  return json::record("ProbeProvider",
                      json::field("provider", &T::provider),
                      json::field("binaryOverride", &T::binary_override),
                      json::field("discoverModels", &T::discover_models),
                      json::field("probeVersion", &T::probe_version));
}

constexpr auto json_record(json::Of<FetchPlanUsage>) {
  using T = FetchPlanUsage;
  return json::record("FetchPlanUsage",
                      json::field("provider", &T::provider),
                      json::field("binaryOverride", &T::binary_override),
                      json::field("cliVersion", &T::cli_version));
}

constexpr auto json_record(json::Of<ProbeComputerPermissions>) {
  return json::record("ProbeComputerPermissions", json::field("prompt", &ProbeComputerPermissions::prompt));
}

constexpr auto json_record(json::Of<LoadUsageHistory>) {
  return json::record("LoadUsageHistory",
                      json::field("window", &LoadUsageHistory::window),
                      json::field("projectRoots", &LoadUsageHistory::project_roots));
}

constexpr auto json_record(json::Of<LoadSkills>) {
  return json::record("LoadSkills", json::field("projects", &LoadSkills::projects));
}

constexpr auto json_record(json::Of<SetSkillsEnabled>) {
  // One `enabled` value stands for the whole `dirs` list, so turning some skills on and others off
  // takes two commands.
  return json::record("SetSkillsEnabled",
                      json::field("dirs", &SetSkillsEnabled::dirs),
                      json::field("enabled", &SetSkillsEnabled::enabled));
}

constexpr auto json_record(json::Of<TrashSkills>) {
  return json::record("TrashSkills", json::field("dirs", &TrashSkills::dirs));
}

constexpr auto json_record(json::Of<SaveTaskState>) {
  // The live ids travel apart from the records, so a session can be listed as live without its
  // record being sent. A session record read from JSON counts as complete, because
  // `details_loaded` has no key that could say otherwise.
  return json::record("SaveTaskState",
                      json::field("projects", &SaveTaskState::projects),
                      json::field("liveSessionIds", &SaveTaskState::live_session_ids),
                      json::field("sessions", &SaveTaskState::sessions));
}

constexpr auto json_record(json::Of<HydrateSession>) {
  // The envelope of a request also has a `sessionId`. This command does not run in a session's
  // mailbox, and it names the session to load in its own body.
  return json::record("HydrateSession", json::field("sessionId", &HydrateSession::session_id));
}

constexpr auto json_record(json::Of<SearchSessionMessages>) {
  return json::record("SearchSessionMessages",
                      json::field("query", &SearchSessionMessages::query),
                      json::field("limit", &SearchSessionMessages::limit));
}

constexpr auto json_record(json::Of<SaveComposerDrafts>) {
  return json::record("SaveComposerDrafts",
                      json::field("drafts", &SaveComposerDrafts::drafts),
                      json::field("generation", &SaveComposerDrafts::generation));
}

constexpr auto json_record(json::Of<ApplyComposerDraftChanges>) {
  // Unlike saveComposerDrafts, which sends the drafts with a `generation`, this body holds the
  // changes alone.
  return json::record("ApplyComposerDraftChanges", json::field("changes", &ApplyComposerDraftChanges::changes));
}

constexpr auto json_record(json::Of<StoreBlob>) {
  // JSON strings cannot hold raw bytes, so the content goes as base64: the three bytes "abc"
  // become "YWJj", four characters for every three bytes.
  return json::record("StoreBlob",
                      json::field("mimeType", &StoreBlob::mime_type),
                      json::field("bytes", &StoreBlob::bytes).with<json::Base64Bytes>());
}

constexpr auto json_record(json::Of<ImportAttachment>) {
  return json::record("ImportAttachment",
                      json::field("name", &ImportAttachment::name),
                      json::field("upload", &ImportAttachment::upload));
}

constexpr auto json_record(json::Of<ImportPathAttachment>) {
  // Only a path is sent here, where importAttachment sends a name and an upload.
  return json::record("ImportPathAttachment", json::field("path", &ImportPathAttachment::path));
}

constexpr auto json_record(json::Of<ReadBlob>) {
  return json::record("ReadBlob", json::field("reference", &ReadBlob::reference));
}

constexpr auto json_record(json::Of<ReadAttachment>) {
  return json::record("ReadAttachment",
                      json::field("reference", &ReadAttachment::reference),
                      json::field("path", &ReadAttachment::path));
}

constexpr auto json_record(json::Of<ForkSessionFromResponse>) {
  // `turnCount` is a turn's number within its task, counted from 1, and not an amount of turns as
  // in rollback's `turns` or fork's `turnsToRemove`.
  return json::record("ForkSessionFromResponse", json::field("turnCount", &ForkSessionFromResponse::turn_count));
}

constexpr auto json_record(json::Of<RewindSessionToMessage>) {
  // The body has the same shape as forkSessionFromResponse, so a wrong tag would still read
  // without an error and run the other command.
  return json::record("RewindSessionToMessage", json::field("turnCount", &RewindSessionToMessage::turn_count));
}

constexpr auto json_record(json::Of<ForkProviderSession>) {
  // Of the three fork commands this is the one without the session flag below, so it does not go
  // through the session's mailbox.
  return json::record("ForkProviderSession", json::field("request", &ForkProviderSession::request));
}

constexpr auto json_record(json::Of<Workspace>) {
  // The operation is nested for the same reason as in goal: its keys stay clear of the command's
  // tag.
  return json::record("Workspace", json::field("operation", &Workspace::operation));
}

constexpr auto json_record(json::Of<OpenTerminal>) {
  // No terminal command carries a terminal id. They are all flagged for the session's mailbox, so
  // the session is what they are addressed by.
  return json::record("OpenTerminal",
                      json::field("cwd", &OpenTerminal::cwd),
                      json::field("cols", &OpenTerminal::cols),
                      json::field("rows", &OpenTerminal::rows));
}

constexpr auto json_record(json::Of<WriteTerminal>) {
  // Terminal input is a run of bytes that need not be whole UTF-8 characters, which a JSON string
  // could not carry; "ls" and a line feed travel as "bHMK".
  return json::record("WriteTerminal", json::field("data", &WriteTerminal::data).with<json::Base64Bytes>());
}

constexpr auto json_record(json::Of<ResizeTerminal>) {
  return json::record("ResizeTerminal",
                      json::field("cols", &ResizeTerminal::cols),
                      json::field("rows", &ResizeTerminal::rows));
}

// Marks a command that runs in its session's mailbox.
constexpr std::uint32_t session = 1;

// The union stands in the namespace of the bodies so that their names need no prefix here. A
// struct variant's fields stand beside `type`, while a unit variant such as cancel is the tag
// alone, {"type":"cancel"}.
constexpr auto json_union(json::Of<Command>) {
  // The flag on each entry decides where the command runs, so a new one needs that choice made
  // here: without .flag(session) runs_in_session_mailbox answers false for it. Not every command
  // about a session has the flag; goal, hydrateSession and forkProviderSession go without.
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
                        json::struct_variant<UpdateSettings>("updateSettings"),
                        json::struct_variant<ProbeProvider>("probeProvider"),
                        json::struct_variant<FetchPlanUsage>("fetchPlanUsage"),
                        json::struct_variant<ProbeComputerPermissions>("probeComputerPermissions"),
                        json::struct_variant<LoadUsageHistory>("loadUsageHistory"),
                        json::struct_variant<LoadSkills>("loadSkills"),
                        json::struct_variant<SetSkillsEnabled>("setSkillsEnabled"),
                        json::struct_variant<TrashSkills>("trashSkills"),
                        json::unit_variant<LoadTaskState>("loadTaskState"),
                        json::struct_variant<SaveTaskState>("saveTaskState"),
                        json::unit_variant<RemoveSession>("removeSession").flag(session),
                        json::struct_variant<HydrateSession>("hydrateSession"),
                        json::struct_variant<SearchSessionMessages>("searchSessionMessages"),
                        json::unit_variant<LoadComposerDrafts>("loadComposerDrafts"),
                        json::struct_variant<SaveComposerDrafts>("saveComposerDrafts"),
                        json::struct_variant<ApplyComposerDraftChanges>("applyComposerDraftChanges"),
                        json::struct_variant<StoreBlob>("storeBlob"),
                        json::struct_variant<ImportAttachment>("importAttachment"),
                        json::struct_variant<ImportPathAttachment>("importPathAttachment"),
                        json::struct_variant<ReadBlob>("readBlob"),
                        json::struct_variant<ReadAttachment>("readAttachment"),
                        json::unit_variant<SweepBlobs>("sweepBlobs"),
                        json::struct_variant<ForkSessionFromResponse>("forkSessionFromResponse").flag(session),
                        json::struct_variant<RewindSessionToMessage>("rewindSessionToMessage").flag(session),
                        json::struct_variant<ForkProviderSession>("forkProviderSession"),
                        json::struct_variant<Workspace>("workspace"),
                        json::struct_variant<OpenTerminal>("openTerminal").flag(session),
                        json::struct_variant<WriteTerminal>("writeTerminal").flag(session),
                        json::struct_variant<ResizeTerminal>("resizeTerminal").flag(session),
                        json::unit_variant<CloseTerminal>("closeTerminal").flag(session),
                        json::unit_variant<CloseSession>("closeSession").flag(session));
}
// This has to follow the bodies' json_record overloads and the union above, and it stays inside
// the namespace that holds them.
ORVO_JSON_DEFINE(Command);

}  // namespace command

// The tag is looked up by the position of the alternative held, so a command holding Prompt gives
// "prompt"; the body is not looked at.
std::string_view command_tag(const Command& command) { return json::variant_tag<Command>(command.index()); }

// For callers that have just the alternative's index and no command; the index counts as
// std::variant's index() does.
std::string_view command_tag(std::size_t index) { return json::variant_tag<Command>(index); }

// Takes an index rather than a command, so the choice can be made from the kind of command alone,
// without its body.
bool runs_in_session_mailbox(std::size_t index) {
  // The range test comes first, so the flags are not looked up for an index past the last command,
  // nor for std::variant_npos, and the answer is then false. The mask picks out the session bit:
  // for cancel 1 & 1 is 1 and gives true, for getSettings, which sets no flag, the answer is
  // false. Further flags could use other bits without changing this.
  return index < command_count && (json::variant_flags<Command>(index) & command::session) != 0;
}

}  // namespace orvo::protocol
