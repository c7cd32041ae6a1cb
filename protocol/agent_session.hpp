#pragma once

// The whole record of one task: identity, provider and options, workspace,
// status and times, resume handle, goal, usage and the transcript. Read from
// commands (whole records) and from the task database; written into
// responses and, without its messages, into the database.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/agent_turn.hpp"
#include "protocol/conversation.hpp"
#include "protocol/provider.hpp"
#include "protocol/task_values.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/transcript.hpp"

namespace orvo::protocol {

struct AgentSession {
  Uuid id;
  std::string title;
  std::optional<std::string> auto_title;
  Uuid project_id;
  SessionWorkspace workspace;  // local unless the task works in a worktree
  ProviderKind provider = ProviderKind{};
  std::optional<std::string> model;
  RuntimeMode runtime_mode = RuntimeMode::full_access;
  InteractionMode interaction_mode = InteractionMode::build;
  // Opaque texts picked by the front end from its catalogues.
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  std::optional<std::string> agent_preset;
  SessionStatus status = SessionStatus::idle;
  // Whole seconds since 1970.
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> last_reply_at;
  std::optional<ProviderResumeCursor> provider_cursor;
  std::vector<ReportedCommand> available_commands;
  std::optional<ThreadGoal> thread_goal;
  std::optional<ContextUsage> context_usage;
  std::optional<RuntimeEventCursor> runtime_event_cursor;
  // Legacy resume handle of older records: read and kept so that loading can
  // turn it into a cursor, never written.
  std::optional<std::string> provider_session_id;
  std::vector<Message> messages;
  std::vector<TranscriptBlock> transcript_blocks;
  std::vector<AgentTurn> turns;
  std::vector<QueuedMessage> queued_messages;
  // Not in any JSON form: true when the record holds the task's transcript
  // and details, false for a summary built from the task list, which must
  // say so. Every record read from JSON counts as complete, hence the default.
  bool details_loaded = true;
  friend bool operator==(const AgentSession&, const AgentSession&) = default;
};

ORVO_JSON_DECLARE(AgentSession);

// The text kept in the task database: the response form without "messages"
// (they live in their own table), whose place the object's last member takes.
// Fails as the response form does, on a path that is not UTF-8.
Result<std::string> write_stored_agent_session(const AgentSession& session);

}  // namespace orvo::protocol
