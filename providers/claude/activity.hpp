#pragma once

// What Claude Code does beside its text: questions for the user, tool calls
// and their results, and the work it runs in the background.

#include <optional>
#include <string>
#include <string_view>

#include "providers/claude/reader.hpp"
#include "json/value.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers::claude {

// ---- questions

// True when the "can_use_tool" request is a call of the question tool,
// whatever else happens: such a call is never a permission prompt.
bool request_claude_user_answers(const json::Value& line, const ClaudeReaderContext& context);

// One element of the question tool's "questions", or nothing when it has no
// readable question. `accepted_before` numbers the questions without header.
std::optional<protocol::UserInputQuestion> read_claude_question(const json::Value& element,
                                                                std::size_t accepted_before);

// ---- tool activity

void record_claude_tool_call(const json::Value& block, const ClaudeReaderContext& context, ClaudeReaderState& state);
void finish_claude_tool_call(const json::Value& block, const json::Value& line, const ClaudeReaderContext& context,
                             ClaudeReaderState& state);
std::optional<PendingToolCall> take_pending_tool_call(ClaudeReaderState& state, std::string_view id);
// A call's title: the one found in its input, else an agent call's
// description, else the tool name.
std::string claude_agent_tool_title(std::optional<std::string> found, const std::string& name,
                                    const json::Value& block);

// ---- background work

protocol::BackgroundWorkKind classify_claude_task_kind(const json::Value& value, const ClaudeReaderState& state);
void handle_claude_task_event(const json::Value& line, std::string_view subtype, const ClaudeReaderContext& context,
                              ClaudeReaderState& state);
void handle_claude_task_list(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state);
std::optional<protocol::BackgroundWorkItem> read_live_background_task(const json::Value& element,
                                                                      const ClaudeReaderState& state);
void handle_claude_stop_response(const json::Value& line, const ClaudeReaderContext& context);
void forward_claude_subagent_output(std::string_view parent_tool_use_id, const json::Value& line,
                                    const ClaudeReaderContext& context, ClaudeReaderState& state);
// The first non-blank line, trimmed and cut to 160 characters plus "…".
std::optional<std::string> first_line_excerpt(std::string_view text);

}  // namespace orvo::providers::claude
