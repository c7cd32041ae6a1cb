/*
 * Gives the daemon's response payloads their JSON form. Small record tables come first, one for
 * each kind of answer that carries data, and the union at the end joins them under a "type" tag.
 * Three of the records also get a codec of their own through ORVO_JSON_DEFINE; the others are
 * tables for the union to use. Writing starts at write_response_payload, which picks the tag and
 * the fields from the alternative the variant holds.
 */
#include "protocol/response_payload.hpp"

#include "json/base64_bytes.hpp"
#include "json/define.hpp"

namespace orvo::protocol {

// The key "session_id" is snake_case, unlike the camelCase keys of the payload records, and
// clients depend on that spelling.
constexpr auto json_record(json::Of<MessageMatch>) {
  return json::record("MessageMatch",
                      json::field("session_id", &MessageMatch::session_id),
                      json::field("source", &MessageMatch::source),
                      json::field("snippet", &MessageMatch::snippet));
}
ORVO_JSON_DEFINE(MessageMatch);

constexpr auto json_record(json::Of<StoredAttachment>) {
  return json::record("StoredAttachment",
                      json::field("reference", &StoredAttachment::reference),
                      json::field("path", &StoredAttachment::path),
                      json::field("name", &StoredAttachment::name),
                      json::field("isDir", &StoredAttachment::is_dir));
}
ORVO_JSON_DEFINE(StoredAttachment);

// An empty "messageIds" is left out, and a missing one reads as empty, so the two cases can't be
// told apart after a round trip.
constexpr auto json_record(json::Of<ProviderSessionForkResult>) {
  using T = ProviderSessionForkResult;
  return json::record("ProviderSessionForkResult",
                      json::field("cursor", &T::cursor),
                      json::field("messageIds", &T::message_ids).defaulted().omit_empty(),
                      json::field("sourceResumeAt", &T::source_resume_at).omit_empty());
}
ORVO_JSON_DEFINE(ProviderSessionForkResult);

// Shares "supportsSteer" with the started payload, but adds the id of the runtime.
constexpr auto json_record(json::Of<SessionRuntimePayload>) {
  return json::record("SessionRuntimePayload",
                      json::field("runtimeId", &SessionRuntimePayload::runtime_id),
                      json::field("supportsSteer", &SessionRuntimePayload::supports_steer));
}

// The field lands next to the tag: {"type":"started","supportsSteer":...}, with no object in
// between.
constexpr auto json_record(json::Of<StartedPayload>) {
  return json::record("StartedPayload", json::field("supportsSteer", &StartedPayload::supports_steer));
}

constexpr auto json_record(json::Of<OptionsAppliedPayload>) {
  return json::record("OptionsAppliedPayload", json::field("applied", &OptionsAppliedPayload::applied));
}

// "cursor" is both the tag and the key, giving {"type":"cursor","cursor":...}. The settings and
// session payloads repeat their names in the same way.
constexpr auto json_record(json::Of<CursorPayload>) {
  return json::record("CursorPayload", json::field("cursor", &CursorPayload::cursor));
}

// The settings stay under one key rather than being spread beside the tag, so a setting called
// "type" could not clash with it.
constexpr auto json_record(json::Of<SettingsPayload>) {
  return json::record("SettingsPayload", json::field("settings", &SettingsPayload::settings));
}

// The version stands beside the probe, not within it, and neither field has a default here.
constexpr auto json_record(json::Of<ProviderProbePayload>) {
  return json::record("ProviderProbePayload",
                      json::field("probe", &ProviderProbePayload::probe),
                      json::field("version", &ProviderProbePayload::version));
}

constexpr auto json_record(json::Of<PlanUsagePayload>) {
  return json::record("PlanUsagePayload", json::field("usage", &PlanUsagePayload::usage));
}

constexpr auto json_record(json::Of<ComputerPermissionsPayload>) {
  return json::record("ComputerPermissionsPayload",
                      json::field("permissions", &ComputerPermissionsPayload::permissions));
}

constexpr auto json_record(json::Of<UsageHistoryPayload>) {
  return json::record("UsageHistoryPayload", json::field("history", &UsageHistoryPayload::history));
}

constexpr auto json_record(json::Of<SkillsCatalogPayload>) {
  return json::record("SkillsCatalogPayload", json::field("catalog", &SkillsCatalogPayload::catalog));
}

// The two folders travel with the projects and sessions, so one answer holds the whole task state.
// None of the four fields has a default.
constexpr auto json_record(json::Of<TaskStatePayload>) {
  using T = TaskStatePayload;
  return json::record("TaskStatePayload",
                      json::field("projects", &T::projects),
                      json::field("sessions", &T::sessions),
                      json::field("defaultCwd", &T::default_cwd),
                      json::field("projectlessRoot", &T::projectless_root));
}

// Answers with "sessions" only. The key is also in the task state payload, so a reader must go by
// the tag and not by which keys it finds.
constexpr auto json_record(json::Of<TaskStateSavedPayload>) {
  return json::record("TaskStateSavedPayload", json::field("sessions", &TaskStateSavedPayload::sessions));
}

// The forked and rewound payloads also carry a "session", and again only the tag tells them apart.
constexpr auto json_record(json::Of<SessionPayload>) {
  return json::record("SessionPayload", json::field("session", &SessionPayload::session));
}

constexpr auto json_record(json::Of<SessionMessageMatchesPayload>) {
  return json::record("SessionMessageMatchesPayload",
                      json::field("matches", &SessionMessageMatchesPayload::matches));
}

constexpr auto json_record(json::Of<ComposerDraftsPayload>) {
  return json::record("ComposerDraftsPayload", json::field("drafts", &ComposerDraftsPayload::drafts));
}

// Here "reference" and "path" stand directly beside the tag, while a stored attachment keeps its
// fields one level down, under "attachment".
constexpr auto json_record(json::Of<BlobStoredPayload>) {
  return json::record("BlobStoredPayload",
                      json::field("reference", &BlobStoredPayload::reference),
                      json::field("path", &BlobStoredPayload::path));
}

constexpr auto json_record(json::Of<AttachmentStoredPayload>) {
  return json::record("AttachmentStoredPayload",
                      json::field("attachment", &AttachmentStoredPayload::attachment));
}

// JSON has no byte strings, so the bytes go through json::Base64Bytes as Base64 text. Three bytes
// become four characters: the bytes of "Man" are written "TWFu", and a 300-byte blob takes 400
// characters.
constexpr auto json_record(json::Of<BlobDataPayload>) {
  return json::record("BlobDataPayload", json::field("bytes", &BlobDataPayload::bytes).with<json::Base64Bytes>());
}

// The fork result nests under "result", so its own "cursor" key stays apart from the top-level
// "cursor" of the cursor payload.
constexpr auto json_record(json::Of<ProviderSessionForkedPayload>) {
  return json::record("ProviderSessionForkedPayload",
                      json::field("result", &ProviderSessionForkedPayload::result));
}

// The warning travels beside the new session, not in place of it, so a client should look at both.
constexpr auto json_record(json::Of<SessionForkedPayload>) {
  return json::record("SessionForkedPayload",
                      json::field("session", &SessionForkedPayload::session),
                      json::field("checkpointWarning", &SessionForkedPayload::checkpoint_warning));
}

// Built like the forked payload, but the warning has another key, "cleanupWarning", so the two
// need separate handling.
constexpr auto json_record(json::Of<SessionRewoundPayload>) {
  return json::record("SessionRewoundPayload",
                      json::field("session", &SessionRewoundPayload::session),
                      json::field("cleanupWarning", &SessionRewoundPayload::cleanup_warning));
}

constexpr auto json_record(json::Of<WorkspacePayload>) {
  return json::record("WorkspacePayload", json::field("result", &WorkspacePayload::result));
}

// Each tag is the record's name in camelCase without "Payload". The acknowledgement carries
// nothing and is written as {"type":"ack"}. A new kind of answer needs an alternative in the
// variant and a line here, plus a record table above if it has fields. No record may have a field
// named "type", as the tag shares the object with the fields.
constexpr auto json_union(json::Of<ResponsePayload>) {
  return json::union_of("ResponsePayload", json::internally_tagged("type"),
                        json::unit_variant<AckPayload>("ack"),
                        json::struct_variant<SessionRuntimePayload>("sessionRuntime"),
                        json::struct_variant<StartedPayload>("started"),
                        json::struct_variant<OptionsAppliedPayload>("optionsApplied"),
                        json::struct_variant<CursorPayload>("cursor"),
                        json::struct_variant<SettingsPayload>("settings"),
                        json::struct_variant<ProviderProbePayload>("providerProbe"),
                        json::struct_variant<PlanUsagePayload>("planUsage"),
                        json::struct_variant<ComputerPermissionsPayload>("computerPermissions"),
                        json::struct_variant<UsageHistoryPayload>("usageHistory"),
                        json::struct_variant<SkillsCatalogPayload>("skillsCatalog"),
                        json::struct_variant<TaskStatePayload>("taskState"),
                        json::struct_variant<TaskStateSavedPayload>("taskStateSaved"),
                        json::struct_variant<SessionPayload>("session"),
                        json::struct_variant<SessionMessageMatchesPayload>("sessionMessageMatches"),
                        json::struct_variant<ComposerDraftsPayload>("composerDrafts"),
                        json::struct_variant<BlobStoredPayload>("blobStored"),
                        json::struct_variant<AttachmentStoredPayload>("attachmentStored"),
                        json::struct_variant<BlobDataPayload>("blobData"),
                        json::struct_variant<ProviderSessionForkedPayload>("providerSessionForked"),
                        json::struct_variant<SessionForkedPayload>("sessionForked"),
                        json::struct_variant<SessionRewoundPayload>("sessionRewound"),
                        json::struct_variant<WorkspacePayload>("workspace"));
}
// Comes after the record tables and the union table, which the codec is built from.
ORVO_JSON_DEFINE(ResponsePayload);

// Appends to the caller's writer, so the payload can be placed inside a larger message.
void write_response_payload(json::Writer& out, const ResponsePayload& payload) { json::write(out, payload); }

}  // namespace orvo::protocol
