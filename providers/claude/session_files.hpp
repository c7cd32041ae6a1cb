#pragma once

// Claude Code's session transcripts: one JSON-lines file per session under
// the projects folder of its configuration folder. Read only, afresh on
// every call; Claude Code may be appending while we read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/folders.hpp"

namespace orvo::providers::claude {

// $CLAUDE_CONFIG_DIR (when set and not empty) or ~/.claude, then "projects".
Result<std::filesystem::path> claude_projects_dir(const platform::EnvLookup& env = platform::process_env());

// The first project folder holding a non-empty "<id>.jsonl"; the id must be
// a UUID in one of its usual text forms and is used as passed.
Result<std::filesystem::path> find_claude_session_file(const std::filesystem::path& projects_dir,
                                                       std::string_view session_id);

// Every line that parses as one JSON value, in file order. Reading stops
// quietly at a line that is not UTF-8 or cannot be read.
Result<std::vector<json::Value>> read_claude_transcript(const std::filesystem::path& file);
// The same over bytes already read.
std::vector<json::Value> parse_claude_transcript(std::string_view bytes);

// The string at `key` of an object entry, or null.
const std::string* transcript_string(const json::Value& value, std::string_view key);

// The user, system, progress, assistant and attachment entries with a
// string uuid that are not on a side conversation, in file order.
std::vector<const json::Value*> claude_conversation_entries(const std::vector<json::Value>& values);

// The branch that leads to the last conversation entry, oldest first.
std::vector<const json::Value*> claude_active_chain(const std::vector<json::Value>& values);

struct ClaudeSessionInfo {
  std::optional<std::string> latest_message_uuid;
  std::optional<std::string> title;
  friend bool operator==(const ClaudeSessionInfo&, const ClaudeSessionInfo&) = default;
};

// The newest user or assistant uuid of the active branch and the newest
// non-blank title, trimmed.
ClaudeSessionInfo claude_session_info(const std::vector<json::Value>& values);
Result<ClaudeSessionInfo> read_claude_session_title(std::string_view session_id,
                                                    const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::providers::claude
