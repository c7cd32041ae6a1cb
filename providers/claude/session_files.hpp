#pragma once

// Claude Code's session transcripts: one JSON-lines file per session under
// the projects folder of its configuration folder. Read only, afresh on
// every call; Claude Code may be appending while we read.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// quietly at a line that is not UTF-8 or cannot be read; a line over the log
// line cap is passed over. A FIFO or a device is refused at once.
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
// non-blank title, trimmed, gathered value by value: what it keeps of each
// conversation entry is its uuid, its parent's and whether it is a message,
// and of those only the latest `kept` entries.
class ClaudeSessionInfoReader {
 public:
  explicit ClaudeSessionInfoReader(std::size_t kept = std::numeric_limits<std::size_t>::max());
  void add(const json::Value& value);
  // From the entries kept; exact while none was dropped.
  ClaudeSessionInfo info() const;

 private:
  friend Result<ClaudeSessionInfo> read_claude_session_info(const std::filesystem::path& file);
  struct Entry {
    std::optional<std::string> parent;
    bool message = false;
    std::uint64_t order = 0;
  };
  struct Walk {
    std::optional<std::string> latest;   // the message the walk reached
    std::optional<std::string> dropped;  // the uuid it needs that was not kept
  };
  // Back from `current` along the parents to the first message, past none
  // in `visited`.
  Walk walk_back(std::string current, std::unordered_set<std::string>& visited) const;

  std::size_t kept_;
  std::uint64_t added_ = 0;
  bool dropped_ = false;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::pair<std::string, std::uint64_t>> order_;  // uuid and order, oldest first
  std::optional<std::string> last_;  // the last conversation entry's uuid
  std::optional<std::string> title_;
};

ClaudeSessionInfo claude_session_info(const std::vector<json::Value>& values);
// The same read from the transcript line by line, never held whole; a walk
// back that leaves the latest entries reads it again for each step, a few
// times at most.
Result<ClaudeSessionInfo> read_claude_session_info(const std::filesystem::path& file);
Result<ClaudeSessionInfo> read_claude_session_title(std::string_view session_id,
                                                    const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::providers::claude
