#pragma once

// Branching a task's conversation: a Claude task gets a private copy of
// Claude Code's transcript up to a chosen message, under a new session id;
// a Cursor task gets the earlier conversation as text. The source
// transcript is only read.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/folders.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/provider.hpp"

namespace orvo::providers::claude {

// Read once per fork; tests pass a fixed one.
using ForkClock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC.
std::string format_fork_timestamp(std::chrono::system_clock::time_point when);

struct ClaudeTranscriptFork {
  std::string session_id;
  // Source uuid -> new uuid for every conversation entry up to the
  // checkpoint, progress entries included.
  std::unordered_map<std::string, std::string> message_ids;
};

// The copy's lines, each compact JSON without its "\n": the entries of the
// cut rewritten, then replacements, then the title. Writes nothing.
struct ClaudeForkLines {
  ClaudeTranscriptFork fork;
  std::vector<json::Value> lines;
};
Result<ClaudeForkLines> build_claude_fork_lines(std::vector<json::Value> source, std::string_view source_session_id,
                                                std::string_view resume_at, std::string_view title,
                                                std::chrono::system_clock::time_point now);

// Writes the copy beside the source file: created exclusively with mode
// 0600, synced with its folder before returning, removed again when a write
// fails.
Result<ClaudeTranscriptFork> fork_claude_transcript(const std::filesystem::path& projects_dir,
                                                    std::string_view source_session_id, std::string_view resume_at,
                                                    std::string_view title,
                                                    const ForkClock& clock = std::chrono::system_clock::now);

// The uuid of the user or assistant entry that closes native turn
// `turn_count` (from 1) on the transcript's active branch.
std::optional<std::string> claude_turn_message(const std::vector<json::Value>& values, std::uint64_t turn_count);
Result<std::string> find_claude_turn_message(std::string_view session_id, std::uint64_t turn_count,
                                             const platform::EnvLookup& env = platform::process_env());

// The user and assistant messages of the first `turn_count` turns, in
// stored order, as the fork context of a fresh Cursor session.
Result<protocol::ProviderResumeCursor> build_cursor_branch_context(const protocol::AgentSession& task,
                                                                   std::uint64_t turn_count);

// What a Claude fork hands back to the fork command.
struct ClaudeNativeFork {
  protocol::ProviderResumeCursor cursor;  // the new session, resuming at the checkpoint's copy
  std::map<std::string, std::string> message_ids;  // as the fork's answer carries them
  std::string source_resume_at;
};

// The checkpoint is the caller's, or else the message closing native turn
// `turn_count`.
Result<ClaudeNativeFork> fork_claude_session(std::string_view source_session_id, std::string_view title,
                                             const std::optional<std::string>& checkpoint, std::uint64_t turn_count,
                                             const platform::EnvLookup& env = platform::process_env(),
                                             const ForkClock& clock = std::chrono::system_clock::now);

}  // namespace orvo::providers::claude
