#pragma once
// The end of a turn: the working tree recorded under the turn ref, the
// commit the turn is measured against under the turn-diff ref, and the
// lines added and deleted per file between the two.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "protocol/checkpoint.hpp"

namespace orvo::workspace {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kTurnDiffBaseMessage = "Orvo turn diff base";
inline constexpr std::string_view kEmptyTurnDiffBaseMessage = "Orvo empty turn diff base";

// Captures turn `turn` of a session. Outside a repository the checkpoint is
// unavailable and nothing runs. The base follows the line of history the
// tree is on: the turn-start snapshot when HEAD stayed on its branch (or
// its detached commit), else the turn-start changes replayed onto the
// commit the current line grew from.
Result<protocol::Checkpoint> capture_turn_checkpoint(const std::filesystem::path& cwd, const Uuid& session,
                                                     std::uint64_t turn,
                                                     const SystemClock& clock = std::chrono::system_clock::now);

// git's "--numstat" lines as files: "-" or any other non-number counts 0,
// a line without a path is skipped, the path is the rest of the line.
std::vector<protocol::CheckpointFile> read_numstat(std::string_view text);

}  // namespace orvo::workspace
