#pragma once

// Saving the task state: app.json and state.json when their content changed,
// and one app.db transaction that writes the projects when they changed, the
// tasks marked changed (only their changed messages) and removes the tasks
// that are gone. Nothing is read back to decide: the store's cache and the
// state's changed set decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/task_state.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/conversation.hpp"

namespace orvo::store {

// The ten values of a task's sessions row, in column order.
struct SessionRow {
  std::string id;
  std::string project_id;
  std::string title;
  std::optional<std::string> auto_title;
  std::string provider;
  std::optional<std::string> model;
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_reply_at;
  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

SessionRow build_session_row(const protocol::AgentSession& session);

// "user", "assistant" or "system".
std::string_view message_role_text(protocol::MessageRole role);

// The fingerprint of the row a message at `position` is written as; equal
// fingerprints let a save skip the message's upsert.
std::uint64_t message_fingerprint(const protocol::Message& message, std::uint64_t position);

// Writes what changed since the last save of this run. The caller holds the
// task-state lock; this takes the store's lock. Large inline images of the
// changed tasks move into the blob store first, in the state itself. On
// success `changed_sessions` is emptied; on failure app.db holds what it held
// before, and the state and the cache's bookkeeping are as they were, so the
// next save repeats the whole work.
Result<void> save_task_state(TaskStore& store, TaskState& state);

// The statements a save runs, exactly as prepared.
namespace save_sql {
inline constexpr std::string_view begin = "BEGIN DEFERRED";
inline constexpr std::string_view commit = "COMMIT";
inline constexpr std::string_view delete_projects = "DELETE FROM projects";
extern const std::string_view project_upsert;
extern const std::string_view session_upsert;
extern const std::string_view details_upsert;
// Never moves a row that another task holds: such an id fails the save.
extern const std::string_view message_upsert;
inline constexpr std::string_view message_trim = "DELETE FROM messages WHERE session_id = ?1 AND position >= ?2";
// A message taken out of the list since this run last wrote the task.
inline constexpr std::string_view message_delete = "DELETE FROM messages WHERE id = ?1 AND session_id = ?2";
// The first full write of a task in a run: rows whose ids are no longer in
// the list (?2, a JSON array of ids), left by an earlier run.
extern const std::string_view message_prune;
inline constexpr std::string_view delete_session = "DELETE FROM sessions WHERE id = ?1";
inline constexpr std::string_view delete_details = "DELETE FROM session_details WHERE session_id = ?1";
inline constexpr std::string_view delete_messages = "DELETE FROM messages WHERE session_id = ?1";
}  // namespace save_sql

}  // namespace orvo::store
