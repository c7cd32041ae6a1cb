#pragma once

// Activity items: one thing an agent did during a turn (a command, a file
// changed, read, searched or listed, a search, a plan, a tool call, or a
// stretch of reasoning), with the files it changed. The same JSON form is
// stored, sent in replies and carried by events; its keys are snake_case
// everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::protocol {

enum class ActivityKind : std::uint8_t {
  reasoning,
  command,
  file_change,
  file_read,
  file_search,
  file_list,
  search,  // on the web
  plan,
  tool,  // any other tool
};

enum class FileChangeStatus : std::uint8_t { added, modified, deleted };

// What a background-work key of a running task names.
enum class BackgroundWorkKind : std::uint8_t { process, monitor, subagent };

struct ActivityFileChange {
  std::string path;  // as the agent named it; never resolved
  std::optional<std::uint64_t> additions;
  std::optional<std::uint64_t> deletions;
  std::optional<FileChangeStatus> status;
  std::optional<std::string> diff;  // unified diff
  friend bool operator==(const ActivityFileChange&, const ActivityFileChange&) = default;
};

// A timed reasoning text; times in milliseconds, stored unchanged.
struct ReasoningBlock {
  std::string content;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};

// Readers check no relation between the fields: whatever was stored is
// written back as it was.
struct ActivityItem {
  Uuid id;
  std::optional<std::string> source_id;  // the provider's id of the tool call
  ActivityKind kind = ActivityKind::tool;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> arguments;  // for commands, the command line
  std::optional<std::string> output;
  std::vector<std::string> image_urls;
  bool failed = false;
  bool complete = false;
  std::vector<ActivityFileChange> file_changes;
  std::optional<std::string> display_target;
  std::optional<std::string> display_description;
  std::optional<ReasoningBlock> reasoning;
  friend bool operator==(const ActivityItem&, const ActivityItem&) = default;
};

// The finished item that stands for a stored reasoning block: a fresh id on
// every call, so two reads of one stored block never share an item.
ActivityItem new_reasoning_activity(ReasoningBlock reasoning, bool complete = true);

ORVO_JSON_DECLARE(ActivityKind);
ORVO_JSON_DECLARE(FileChangeStatus);
ORVO_JSON_DECLARE(BackgroundWorkKind);
ORVO_JSON_DECLARE(ActivityFileChange);
ORVO_JSON_DECLARE(ReasoningBlock);
ORVO_JSON_DECLARE(ActivityItem);

}  // namespace orvo::protocol
