#pragma once

// Turning a provider's tool call into an activity item. A driver writes one
// chain:
//
//   auto item = with_activity_image_urls(
//       with_activity_output(
//           with_activity_arguments(
//               with_activity_arguments_text(
//                   new_activity_item(call_id, classify_tool_name(name), title, {}, done),
//                   arguments_text),
//               arguments_value),
//           output_text),
//       image_urls);
//
// The order matters: the arguments text may turn a command into a file
// change (apply_patch), and the output is only rewritten for commands and
// file changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"

namespace orvo::protocol {

// Display texts are one line of at most this many scalar values.
inline constexpr std::size_t max_display_chars = 240;

// Any unrecognised name, the empty one included, is a plain tool; never
// reasoning.
ActivityKind classify_tool_name(std::string_view name);

ActivityItem new_activity_item(std::optional<std::string> source_id, ActivityKind kind, std::string title,
                               std::optional<std::string> detail, bool complete);

ActivityItem with_activity_arguments_text(ActivityItem item, std::optional<std::string> arguments);
ActivityItem with_activity_arguments(ActivityItem item, const json::Value* arguments);
ActivityItem with_activity_output(ActivityItem item, std::optional<std::string> output);
ActivityItem with_activity_image_urls(ActivityItem item, std::vector<std::string> image_urls);

void apply_activity_arguments_text(ActivityItem& item);
void apply_activity_arguments(ActivityItem& item, const json::Value& arguments);

// The first non-blank text under one of `keys`, looking through strings
// that hold JSON and through argument containers, at most five levels deep.
std::optional<std::string> find_string_in_arguments(const json::Value& value, const std::vector<std::string_view>& keys,
                                                    int depth = 0);
// One line: runs of White_Space become one blank; longer than 240 scalar
// values, cut to 239 and "…".
std::string compact_activity_text(std::string_view text);
std::optional<std::string> display_target_from_title(ActivityKind kind, std::string_view title);
bool is_default_activity_title(ActivityKind kind, std::string_view trimmed_title);

}  // namespace orvo::protocol
