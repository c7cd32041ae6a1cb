#pragma once

// Operations on whole stored tasks: bringing a record saved by an older
// version up to the current rules, the title a task is listed under, its
// summary form and the count of turns that reached the provider.

#include <cstdint>
#include <string_view>

#include "protocol/agent_session.hpp"
#include "protocol/session_sources.hpp"

namespace orvo::protocol {

// Brings a loaded record up to the current rules, in this order: the old
// "plan" runtime mode, the legacy provider handle, Codex citation markup in
// answers, split transcript blocks, the details of every activity item,
// checkpoint totals, and turns for a task that has messages but none. Never
// touches `updated_at` or `last_reply_at`. Fresh turn ids come from `sources`.
void normalize_stored_session(AgentSession& session, const SessionSources& sources = system_session_sources());

// When the record has no cursor, takes the legacy `provider_session_id` out
// and, when it held a text, makes it the cursor of the task's provider (the
// thread id for amp and codex, the session id for the others). A record with
// a cursor is left as it is. Loading a task's details applies this to the
// stored record before taking its cursor, since they drop the legacy member.
void migrate_legacy_provider_handle(AgentSession& session);

inline constexpr std::string_view default_session_title = "New task";

// The task's own title unless it is blank or exactly "New task", else a
// non-blank auto title, else "New task". A view into `session` (or a
// constant): it lives as long as the record's titles stay unchanged.
std::string_view session_display_title(const AgentSession& session);

// The task-list form: the columns of the task list copied, everything else
// at the defaults a task read from that list starts with.
AgentSession copy_session_summary(const AgentSession& session);

// The turns from 0-based position `from` to the end that started a turn in
// the provider's own conversation; 0 when `from` is past the end.
std::uint64_t count_provider_started_turns(const AgentSession& session, std::uint64_t from);

}  // namespace orvo::protocol
