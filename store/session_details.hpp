#pragma once

// Hydration: a task loaded as a summary gets its full stored record and its
// messages from app.db the first time something needs them.

#include <optional>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "store/task_state.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/conversation.hpp"

namespace orvo::store {

// Completes `session` in place from its stored record and message rows and
// sets its details_loaded flag; a record already complete reads nothing. A
// task without a stored record is complete as it is. The caller holds the
// task-state lock; this takes the store's lock for the whole call. On
// failure the flag stays false, so the next call reads everything again.
Result<void> load_session_details(TaskStore& store, protocol::AgentSession& session);

// One row of the message query (id, turn_id, role, content, display_content,
// attachments, created_at, streaming) as a message; nothing when the row is
// unreadable. A bad turn id or attachment list is dropped, not the row.
std::optional<protocol::Message> message_from_row(const sqlite::Statement& row);

}  // namespace orvo::store
