#pragma once

// Tool results as readable text. Results often arrive as serialised JSON
// (content blocks, stdout and stderr, structured content, nested results);
// for command and file-change items the text inside replaces the JSON.
// Images are left out of the text; nothing is shortened here.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "protocol/activity.hpp"

namespace orvo::protocol {

void normalize_activity_output(ActivityItem& item);

bool looks_like_tool_result(const json::Value& value);
// Reads at most seven levels (depths 0 to 6).
std::optional<std::string> extract_tool_result_text(const json::Value& value, int depth = 0);
std::optional<std::string> extract_result_item_text(const json::Value& value, int depth);
bool is_image_item(const json::Value& value);

// A copy in which each key of an object appears once, at its first place,
// with its last value: written back, the text then says what a reader that
// takes the last of repeated keys saw.
json::Value without_repeated_keys(const json::Value& value);

// Keeps only ASCII letters and digits, lower-cased: "tool_result",
// "ToolResult" and "tool-result" all become "toolresult".
std::string normalize_result_type_name(std::string_view type);
bool is_result_type_name(std::string_view normalized);

}  // namespace orvo::protocol
