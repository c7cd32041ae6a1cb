#include "store/session_details.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/task_database.hpp"
#include "json/json.hpp"
#include "protocol/session_normalize.hpp"

namespace orvo::store {

using protocol::AgentSession;
using protocol::Message;
using protocol::MessageAttachment;
using protocol::MessageRole;

namespace {

constexpr std::string_view details_sql = "SELECT data FROM session_details WHERE session_id = ?1";
constexpr std::string_view messages_sql =
    "SELECT id, turn_id, role, content, display_content, attachments,\n"
    "       created_at, streaming\n"
    "       FROM messages WHERE session_id = ?1 ORDER BY position";

// The stored record's text, or nothing when the task has none.
Result<std::optional<std::string>> read_details_text(sqlite::Connection& connection, const std::string& id) {
  auto query = ORVO_TRY(connection.prepare(details_sql));
  ORVO_TRY_VOID(query.bind_text(1, id));
  if (!ORVO_TRY(query.step())) return std::nullopt;
  return std::optional<std::string>(std::string(ORVO_TRY(query.column_text(0, "data"))));
}

// The fields the stored record holds that the summary lacks; the summary's
// own columns stay. Fields the summary never carries are filled only when
// empty, so that values set in memory since the load win.
void take_details(AgentSession& session, AgentSession&& stored) {
  session.runtime_event_cursor = std::move(stored.runtime_event_cursor);
  session.context_usage = std::move(stored.context_usage);
  session.provider_cursor = std::move(stored.provider_cursor);
  session.transcript_blocks = std::move(stored.transcript_blocks);
  session.turns = std::move(stored.turns);
  session.queued_messages = std::move(stored.queued_messages);
  session.reasoning_effort = std::move(stored.reasoning_effort);
  session.service_tier = std::move(stored.service_tier);
  session.context_window = std::move(stored.context_window);
  session.workspace = std::move(stored.workspace);
  session.interaction_mode = stored.interaction_mode;
  session.runtime_mode = stored.runtime_mode;
  if (!session.agent_preset) session.agent_preset = std::move(stored.agent_preset);
  if (!session.thread_goal) session.thread_goal = std::move(stored.thread_goal);
  if (session.available_commands.empty()) session.available_commands = std::move(stored.available_commands);
}

// A stepping error fails the read: a save that took a cut list for the
// whole one would delete the rows not read.
Result<std::vector<Message>> read_messages(sqlite::Connection& connection, const std::string& id) {
  auto query = ORVO_TRY(connection.prepare(messages_sql));
  ORVO_TRY_VOID(query.bind_text(1, id));
  std::vector<Message> messages;
  while (ORVO_TRY(query.step())) {
    if (auto message = message_from_row(query)) messages.push_back(std::move(*message));
  }
  return messages;
}

std::optional<MessageRole> role_from_name(std::string_view name) {
  if (name == "user") return MessageRole::user;
  if (name == "assistant") return MessageRole::assistant;
  if (name == "system") return MessageRole::system;
  return std::nullopt;
}

}  // namespace

std::optional<Message> message_from_row(const sqlite::Statement& row) {
  auto id_text = row.column_utf8(0);
  auto role_text = row.column_utf8(2);
  auto content = row.column_utf8(3);
  auto attachments_text = row.column_utf8(5);
  if (!id_text || !role_text || !content || !attachments_text) return std::nullopt;
  std::optional<std::string_view> turn_text;
  if (row.column_type(1) != SQLITE_NULL) {
    turn_text = row.column_utf8(1);
    if (!turn_text) return std::nullopt;
  }
  std::optional<std::string> display_content;
  if (row.column_type(4) != SQLITE_NULL) {
    auto text = row.column_utf8(4);
    if (!text) return std::nullopt;
    display_content.emplace(*text);
  }
  // Times are signed in app.db and unsigned in the record.
  if (row.column_type(6) != SQLITE_INTEGER || row.column_int64(6) < 0) return std::nullopt;
  if (row.column_type(7) != SQLITE_INTEGER) return std::nullopt;
  auto id = Uuid::parse(*id_text);
  auto role = role_from_name(*role_text);
  if (!id || !role) return std::nullopt;

  Message message;
  message.id = *id;
  if (turn_text) {
    if (auto turn = Uuid::parse(*turn_text)) message.turn_id = *turn;
  }
  message.role = *role;
  message.content = std::string(*content);
  message.display_content = std::move(display_content);
  if (auto attachments = json::read<std::vector<MessageAttachment>>(*attachments_text))
    message.attachments = std::move(*attachments);
  message.created_at = static_cast<std::uint64_t>(row.column_int64(6));
  message.streaming = row.column_int64(7) != 0;
  return message;
}

Result<void> load_session_details(TaskStore& store, AgentSession& session) {
  if (session.details_loaded) return {};
  std::lock_guard lock(store.mutex);
  sqlite::Connection& connection = ORVO_TRY(ensure_save_cache(store))->connection;
  const std::string id = session.id.to_string();

  auto text = ORVO_TRY(read_details_text(connection, id));
  if (!text) {
    session.details_loaded = true;
    return {};
  }
  AgentSession stored = ORVO_TRY(json::read<AgentSession>(*text));
  // Older records name the provider's session by a legacy member that the
  // reader keeps apart; it becomes the cursor before the cursor is taken.
  protocol::migrate_legacy_provider_handle(stored);
  take_details(session, std::move(stored));

  session.messages = ORVO_TRY(read_messages(connection, id));
  session.details_loaded = true;
  return {};
}

}  // namespace orvo::store
