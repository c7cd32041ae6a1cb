#pragma once

// The reader of Claude Code's standard output: each stream-JSON line
// becomes the task's events.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "providers/claude/driver.hpp"
#include "providers/common/read_batch.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers::claude {

// A top-level tool call whose result has not arrived yet.
struct PendingToolCall {
  std::string title;
  std::string name;
  protocol::ActivityKind kind = protocol::ActivityKind::tool;
  std::optional<std::string> command;
};

// The reader's own state, private to its thread.
struct ClaudeReaderState {
  std::map<std::string, PendingToolCall, std::less<>> pending_tool_calls;
  // What is known of background tasks; kept for the reader's life so later
  // events without type members keep their kind.
  std::map<std::string, protocol::BackgroundWorkKind, std::less<>> task_kinds;
  std::map<std::string, std::string, std::less<>> task_origins;  // tool-use id -> task id
  std::map<std::string, std::string, std::less<>> task_descriptions;
  std::set<std::string, std::less<>> streamed_subagent_tasks;
  std::optional<std::string> current_model;
  std::optional<std::string> last_title;
  // A non-empty delta of that kind arrived since the latest message start.
  bool text_streamed = false;
  bool thinking_streamed = false;
  // User messages Claude Code took up since the latest result, as its
  // echoes of them show.
  std::size_t taken_up = 0;
};

// The events and driver commands of one read, handed on together.
struct ClaudeReadBatch {
  ReadBatch<protocol::RuntimeEvent> events;
  ReadBatch<ClaudeDriverCommand> commands;
};

struct ClaudeReaderContext {
  std::string session_id;
  protocol::RuntimeEventSender events;
  ClaudeCommandSender commands;
  std::shared_ptr<ClaudeShared> shared;
  bool auto_allow = false;
  // While the reader thread reads: what the current read gave. Without it
  // each event and command is sent at once.
  ClaudeReadBatch* batch = nullptr;
};

// An event or a driver command of the reader: sent at once, or collected
// for the end of the current read.
void send_claude_event(const ClaudeReaderContext& context, protocol::RuntimeEvent event);
void send_claude_command(const ClaudeReaderContext& context, ClaudeDriverCommand command);

// Interprets one parsed output line; never fails.
void read_claude_stream(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state);

// A "can_use_tool" request for any tool but the question tool: allowed at
// once where the session allows on its own, else shown as a prompt.
void request_claude_tool_permission(const json::Value& line, const ClaudeReaderContext& context);

// The thread body: reads `output` to its end.
void run_claude_reader(ClaudeReaderContext context, platform::UniqueFd output);

}  // namespace orvo::providers::claude
