#pragma once

// ResponsePayload: what a command that succeeded answers with, the
// `payload` of an ok response, tagged by `type` (always the first key), its
// members in a fixed order. The daemon core returns it; the server writes
// it. Records of other families are written by their own declarations.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/catalog.hpp"
#include "protocol/command_records.hpp"
#include "protocol/composer_draft.hpp"
#include "protocol/computer_permissions.hpp"
#include "protocol/conversation.hpp"
#include "protocol/provider.hpp"
#include "protocol/settings.hpp"
#include "protocol/usage.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::protocol {

// A message of a stored task that a search found.
struct MessageMatch {
  Uuid session_id;
  MessageRole source = MessageRole::user;  // the matching message's role
  std::string snippet;
  friend bool operator==(const MessageMatch&, const MessageMatch&) = default;
};

// A file or folder copied into the attachment store.
struct StoredAttachment {
  std::string reference;
  std::filesystem::path path;
  std::string name;
  bool is_dir = false;
  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

// What a provider's own fork of a conversation gave: the copy's cursor, the
// source message at which it was cut, and the copies' ids of the source's
// messages. The map is ordered so that the written text is reproducible.
struct ProviderSessionForkResult {
  ProviderResumeCursor cursor;
  std::map<std::string, std::string> message_ids;  // left out when empty
  std::optional<std::string> source_resume_at;     // left out when absent
  friend bool operator==(const ProviderSessionForkResult&, const ProviderSessionForkResult&) = default;
};

struct AckPayload {
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

// The runtime registered for the request's session, if any.
struct SessionRuntimePayload {
  std::optional<Uuid> runtime_id;
  bool supports_steer = false;
  friend bool operator==(const SessionRuntimePayload&, const SessionRuntimePayload&) = default;
};

struct StartedPayload {
  bool supports_steer = false;
  friend bool operator==(const StartedPayload&, const StartedPayload&) = default;
};

struct OptionsAppliedPayload {
  bool applied = false;
  friend bool operator==(const OptionsAppliedPayload&, const OptionsAppliedPayload&) = default;
};

// The provider's new cursor after a rollback or fork, if it reported one.
struct CursorPayload {
  std::optional<ProviderResumeCursor> cursor;
  friend bool operator==(const CursorPayload&, const CursorPayload&) = default;
};

struct SettingsPayload {
  DaemonSettings settings;
  friend bool operator==(const SettingsPayload&, const SettingsPayload&) = default;
};

struct ProviderProbePayload {
  ProviderProbe probe;
  std::optional<std::string> version;  // the probed program's
  friend bool operator==(const ProviderProbePayload&, const ProviderProbePayload&) = default;
};

// None when the probe found no usage.
struct PlanUsagePayload {
  std::optional<PlanUsage> usage;
  friend bool operator==(const PlanUsagePayload&, const PlanUsagePayload&) = default;
};

struct ComputerPermissionsPayload {
  ComputerPermissions permissions;
  friend bool operator==(const ComputerPermissionsPayload&, const ComputerPermissionsPayload&) = default;
};

struct UsageHistoryPayload {
  UsageHistory history;
  friend bool operator==(const UsageHistoryPayload&, const UsageHistoryPayload&) = default;
};

struct SkillsCatalogPayload {
  SkillCatalog catalog;
  friend bool operator==(const SkillsCatalogPayload&, const SkillsCatalogPayload&) = default;
};

// The stored projects and tasks, answering loadTaskState.
struct TaskStatePayload {
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  std::filesystem::path default_cwd;
  std::optional<std::filesystem::path> projectless_root;
  friend bool operator==(const TaskStatePayload&, const TaskStatePayload&) = default;
};

// The tasks as stored, answering saveTaskState.
struct TaskStateSavedPayload {
  std::vector<AgentSession> sessions;
  friend bool operator==(const TaskStateSavedPayload&, const TaskStateSavedPayload&) = default;
};

// A hydrated task, or none when no stored task has the id.
struct SessionPayload {
  std::optional<AgentSession> session;
  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};

struct SessionMessageMatchesPayload {
  std::vector<MessageMatch> matches;
  friend bool operator==(const SessionMessageMatchesPayload&, const SessionMessageMatchesPayload&) = default;
};

struct ComposerDraftsPayload {
  ComposerDrafts drafts;
  friend bool operator==(const ComposerDraftsPayload&, const ComposerDraftsPayload&) = default;
};

struct BlobStoredPayload {
  std::string reference;
  std::filesystem::path path;
  friend bool operator==(const BlobStoredPayload&, const BlobStoredPayload&) = default;
};

struct AttachmentStoredPayload {
  StoredAttachment attachment;
  friend bool operator==(const AttachmentStoredPayload&, const AttachmentStoredPayload&) = default;
};

// Sent as Base64 text.
struct BlobDataPayload {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const BlobDataPayload&, const BlobDataPayload&) = default;
};

struct ProviderSessionForkedPayload {
  ProviderSessionForkResult result;
  friend bool operator==(const ProviderSessionForkedPayload&, const ProviderSessionForkedPayload&) = default;
};

struct SessionForkedPayload {
  AgentSession session;
  std::optional<std::string> checkpoint_warning;
  friend bool operator==(const SessionForkedPayload&, const SessionForkedPayload&) = default;
};

struct SessionRewoundPayload {
  AgentSession session;
  std::optional<std::string> cleanup_warning;
  friend bool operator==(const SessionRewoundPayload&, const SessionRewoundPayload&) = default;
};

struct WorkspacePayload {
  WorkspaceOperationResult result;
  friend bool operator==(const WorkspacePayload&, const WorkspacePayload&) = default;
};

using ResponsePayload =
    std::variant<AckPayload, SessionRuntimePayload, StartedPayload, OptionsAppliedPayload, CursorPayload,
                 SettingsPayload, ProviderProbePayload, PlanUsagePayload, ComputerPermissionsPayload,
                 UsageHistoryPayload, SkillsCatalogPayload, TaskStatePayload, TaskStateSavedPayload, SessionPayload,
                 SessionMessageMatchesPayload, ComposerDraftsPayload, BlobStoredPayload, AttachmentStoredPayload,
                 BlobDataPayload, ProviderSessionForkedPayload, SessionForkedPayload, SessionRewoundPayload,
                 WorkspacePayload>;

// Writes the payload object, `type` first, then its members in their fixed
// order. A path that is not UTF-8 leaves the writer failed (its finish()
// reports it), so such a payload is never sent half-written.
void write_response_payload(json::Writer& out, const ResponsePayload& payload);

ORVO_JSON_DECLARE(MessageMatch);
ORVO_JSON_DECLARE(StoredAttachment);
ORVO_JSON_DECLARE(ProviderSessionForkResult);
ORVO_JSON_DECLARE(ResponsePayload);

}  // namespace orvo::protocol
