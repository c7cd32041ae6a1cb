/*
 * Cuts a task to its first turns and builds a new task from such a cut. The fork works on a copy
 * of the source: it truncates the copy, replaces the ids, then resets what belongs to the old run.
 * Ids and times come from the SessionSources passed in.
 */
#include "protocol/session_fork.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/clock.hpp"
#include "protocol/session_normalize.hpp"

namespace orvo::protocol {

namespace {

// An item without a turn id belongs to no turn and so survives any cut.
bool names_kept_turn(const std::optional<Uuid>& turn_id, const std::unordered_set<Uuid>& kept) {
  return !turn_id || kept.contains(*turn_id);
}

}  // namespace

void truncate_session_turns(AgentSession& session, std::uint64_t keep, const SessionSources& sources) {
  // The minimum is taken in 64 bits before narrowing, so a huge keep cannot wrap. With 3 turns, a
  // keep of 5 gives 3.
  const auto kept_count = static_cast<std::size_t>(std::min<std::uint64_t>(keep, session.turns.size()));
  std::unordered_set<Uuid> kept;
  for (std::size_t i = 0; i < kept_count; ++i) kept.insert(session.turns[i].id);
  session.turns.resize(kept_count);

  std::erase_if(session.messages, [&](const Message& m) { return !names_kept_turn(m.turn_id, kept); });
  std::erase_if(session.transcript_blocks,
                [&](const TranscriptBlock& b) { return !names_kept_turn(b.turn_id, kept); });
  // Counted after the messages are erased. With 4 left, a block placed after message 7 moves to 4,
  // and one at 2 stays.
  const std::uint64_t messages_left = session.messages.size();
  for (auto& block : session.transcript_blocks) block.after_message = std::min(block.after_message, messages_left);

  session.updated_at = unix_seconds(sources.now());
}

std::optional<AgentSession> fork_session_from_response(const AgentSession& source, std::uint64_t turn_count,
                                                       std::optional<ProviderResumeCursor> provider_cursor,
                                                       std::string title, const SessionSources& sources) {
  if (turn_count == 0 || turn_count > source.turns.size()) return std::nullopt;

  AgentSession fork = source;
  truncate_session_turns(fork, turn_count, sources);
  // Drawn before the turn and message ids, so a source that hands out ids in sequence gives the
  // task the first one.
  const Uuid fork_id = sources.new_id();

  // Every turn enters the map before any is renamed: turns that shared an
  // old id all take the id drawn last for it.
  std::unordered_map<Uuid, Uuid> turn_ids;
  for (const auto& turn : fork.turns) turn_ids.insert_or_assign(turn.id, sources.new_id());
  for (auto& turn : fork.turns) turn.id = turn_ids.at(turn.id);

  const auto renamed = [&](std::optional<Uuid>& turn_id) {
    if (!turn_id) return;
    // After the cut each remaining reference names a kept turn, so the lookup succeeds; clearing
    // the reference is the fallback that prevents a dangling one.
    const auto found = turn_ids.find(*turn_id);
    turn_id = found == turn_ids.end() ? std::nullopt : std::optional(found->second);
  };
  for (auto& message : fork.messages) {
    message.id = sources.new_id();
    renamed(message.turn_id);
    message.streaming = false;
  }
  for (auto& block : fork.transcript_blocks) renamed(block.turn_id);

  // One clock reading serves both fields, so they are equal; it replaces the time truncation set.
  const auto now = unix_seconds(sources.now());
  fork.created_at = now;
  fork.updated_at = now;
  // With the default title in place, session_display_title falls through to the auto title.
  fork.title = std::string(default_session_title);
  fork.auto_title = std::move(title);
  fork.status = SessionStatus::idle;
  fork.provider_cursor = std::move(provider_cursor);
  // Left in place, the source's handle would become the fork's cursor in
  // migrate_legacy_provider_handle whenever no cursor was given.
  fork.provider_session_id.reset();
  fork.queued_messages.clear();
  fork.id = fork_id;
  return fork;
}

}  // namespace orvo::protocol
