#pragma once

// Small pure readers that turn pieces of Codex items into the texts shown
// to the user: the activity text limit, web-search titles, the file
// activity hidden in a shell command, a tool result's images, scalar ids
// and a generated task title.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"

namespace orvo::providers::codex {

// Activity texts keep 16000 Unicode scalar values; a longer one gets this
// marker after them.
inline constexpr std::size_t kActivityTextLimit = 16000;
inline constexpr std::string_view kTruncatedMarker = "\n\n\u2026 output truncated";

// Trimmed; nothing when blank; past the limit, cut and marked.
std::optional<std::string> limit_activity_text(std::string_view text);

// A string as itself, a number as its JSON text; nothing otherwise.
std::optional<std::string> codex_json_scalar_text(const json::Value* value);

// The image URLs of an "mcpToolCall" item's result content.
std::vector<std::string> codex_item_image_urls(const json::Value& item);

// The one "read", "search" or "listFiles" action of a commandExecution
// whose "commandActions" holds exactly one element.
const json::Value* single_codex_command_action(const json::Value& item);

// That action's kind and title.
std::optional<std::pair<protocol::ActivityKind, std::string>> codex_command_action_activity(const json::Value& item);

std::string codex_web_search_title(const json::Value& item);
std::string codex_open_url_title(std::string_view url);

// The title in a title generator's answer, cleaned of quotes, fences and
// prefixes and cut to 80 characters; nothing when none is left.
std::optional<std::string> clean_codex_title(std::string_view answer);

}  // namespace orvo::providers::codex
