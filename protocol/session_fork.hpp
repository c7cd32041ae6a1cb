#pragma once

// Cutting a stored task back to its first turns: in place (a rewind), or as
// the record of a new task that continues from one of its responses (a
// fork). Both keep every message's and block's turn reference pointing at a
// turn of the same task.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/agent_session.hpp"
#include "protocol/session_sources.hpp"

namespace orvo::protocol {

// A new task holding `source`'s first `turn_count` turns with what belongs
// to them: fresh ids for the task, its turns and its messages (activity
// items keep theirs), titled "New task" with `title` as its auto title, idle,
// resuming from `provider_cursor`, created and updated now (whole seconds).
// Nothing when `turn_count` is 0 or beyond the source's turns.
std::optional<AgentSession> fork_session_from_response(const AgentSession& source, std::uint64_t turn_count,
                                                       std::optional<ProviderResumeCursor> provider_cursor,
                                                       std::string title,
                                                       const SessionSources& sources = system_session_sources());

// Keeps the first `keep` turns (all when there are fewer) and the messages
// and blocks that name a kept turn or none; what names any other turn, or a
// turn the task does not have, goes. Blocks then point at most past the last
// message left. `updated_at` becomes now, in whole seconds.
void truncate_session_turns(AgentSession& session, std::uint64_t keep,
                            const SessionSources& sources = system_session_sources());

}  // namespace orvo::protocol
