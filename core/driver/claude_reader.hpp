#pragma once

// The reader of Claude Code's standard output: each stream-JSON line
// becomes the task's events.

#include <optional>
#include <string>
#include <string_view>

#include "core/driver/claude_driver.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::core::driver {

// The reader's own state, private to its thread.
struct ClaudeReaderState {
  std::optional<std::string> current_model;
  std::optional<std::string> last_title;
  // A non-empty delta of that kind arrived since the latest message start.
  bool text_streamed = false;
  bool thinking_streamed = false;
};

struct ClaudeReaderContext {
  std::string session_id;
  protocol::RuntimeEventSender events;
  ClaudeCommandSender commands;
  std::shared_ptr<ClaudeShared> shared;
  bool auto_allow = false;
};

// Interprets one parsed output line; never fails.
void read_claude_stream(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state);

// A "can_use_tool" request for any tool but the question tool: allowed at
// once where the session allows on its own, else shown as a prompt.
void request_claude_tool_permission(const json::Value& line, const ClaudeReaderContext& context);

// The thread body: reads `output` to its end.
void run_claude_reader(ClaudeReaderContext context, platform::UniqueFd output);

}  // namespace orvo::core::driver
