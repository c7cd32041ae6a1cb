#pragma once

// Codex thread items (commands, file changes, web searches, MCP tool calls,
// plans, sub-agents) as the daemon's activities and background work. Each
// item arrives twice, started and completed; each arrival is translated on
// its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/background_work.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers::codex {

// Sends the item's command upsert, its sub-agent upserts, then its
// activity; items that are no activity send only their background work.
void translate_codex_item(const json::Value& item, bool completed, const protocol::RuntimeEventSender& events);

// The activity of one arrival, or nothing for an item that is none.
std::optional<protocol::ActivityItem> codex_activity_item(const json::Value& item, bool completed);

std::optional<protocol::ActivityKind> codex_activity_kind(const json::Value& item);
std::string codex_activity_title(const json::Value& item);
std::optional<std::string> codex_activity_output(const json::Value& item);
std::optional<std::string> codex_activity_detail(const json::Value& item, const std::optional<std::string>& output);
std::optional<std::string> codex_activity_arguments(const json::Value& item);
bool codex_item_failed(const json::Value& item);
std::optional<protocol::BackgroundWorkItem> codex_command_background_work(const json::Value& item, bool completed);
std::vector<protocol::BackgroundWorkItem> codex_subagent_background_work(const json::Value& item);

// "webSearch" gives "Web Search", "mcp_tool_call" "Mcp tool call", the
// empty text "Activity".
std::string humanize_codex_identifier(std::string_view text);

// The first line that is not blank, untrimmed; lines end at "\n", a "\r"
// before it belonging to none.
std::optional<std::string> first_nonblank_line(std::string_view text);

std::optional<std::string> codex_content_blocks_text(const json::Value* blocks);
std::optional<std::string> pretty_activity_json(const json::Value& value);

}  // namespace orvo::providers::codex
