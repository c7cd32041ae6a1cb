#pragma once

// Forking an Amp task at a turn. Amp cannot copy a thread up to a turn, so
// the fork gets a new, empty Amp thread and carries the history it keeps
// beside it as text (the branch context), which its first prompt delivers
// inside the branch envelope. The source thread is only read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/provider.hpp"

namespace orvo::providers::amp {

// A user message holding some block other than a tool result: what the
// user counts as a turn.
bool is_amp_native_turn(const json::Value& message);

// The messages with every branch prompt among the user turns replaced by
// the history it carries (unfolded in turn) and then its own prompt.
Result<std::vector<json::Value>> expand_amp_branch_history(const std::vector<json::Value>& messages);

// The messages before native turn `turn_count` + 1; fails when the history
// has fewer native turns.
Result<std::vector<json::Value>> cut_amp_history(std::vector<json::Value> history, std::uint64_t turn_count);

// The first line of `threads new`'s output that is a whole thread id.
std::optional<std::string> find_new_thread_id(std::string_view output);

// Exports `thread_id`, keeps its first `turn_count` native turns (the
// pending `fork_context` stands in for an export without messages), then
// creates the new thread. Every check passes before `threads new` runs, so
// a fork that fails creates no thread. Each `amp` run has `limit`.
Result<protocol::AmpResumeCursor> create_amp_branch_thread(
    const std::filesystem::path& binary, const std::filesystem::path& cwd, std::string_view thread_id,
    const std::optional<std::string>& fork_context, std::uint64_t turn_count,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace orvo::providers::amp
