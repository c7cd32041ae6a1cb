#pragma once

// Forks of an OpenCode session, done by OpenCode itself: the daemon counts
// the session's native turns (user messages with a text part that is not
// synthetic), names the first message the fork must not hold, and gets
// back the new session's id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/provider.hpp"
#include "providers/opencode/pool.hpp"

namespace orvo::providers::opencode {

// The id of the next native turn at or after `position` in a message list,
// with `position` moved past it; nothing at the end.
std::optional<std::string> next_native_turn_message_id(const json::Array& messages, std::size_t& position);

// The native turn ids of a message-list answer.
Result<std::vector<std::string>> read_native_turns(const json::Value& answer);

// The new session's id in a fork answer: "id", else "/data/id".
Result<std::string> read_forked_session_id(const json::Value& answer);

Result<std::vector<std::string>> list_opencode_messages(const OpenCodeServer& server, std::string_view session_id);

// Asks for a fork that keeps `turn_count` of `native_turns`.
Result<protocol::ProviderResumeCursor> post_opencode_fork(const OpenCodeServer& server, std::string_view session_id,
                                                          const std::vector<std::string>& native_turns,
                                                          std::uint64_t turn_count);

// A fork without a running session: over a server of `pool`, which stops
// again afterwards unless a session holds it.
Result<protocol::ProviderResumeCursor> fork_opencode_session(OpenCodeServerPool& pool,
                                                             const std::filesystem::path& binary,
                                                             const std::filesystem::path& cwd,
                                                             std::string_view session_id, std::uint64_t turn_count);
inline Result<protocol::ProviderResumeCursor> fork_opencode_session(const std::filesystem::path& binary,
                                                                    const std::filesystem::path& cwd,
                                                                    std::string_view session_id,
                                                                    std::uint64_t turn_count) {
  return fork_opencode_session(opencode_server_pool(), binary, cwd, session_id, turn_count);
}

}  // namespace orvo::providers::opencode
