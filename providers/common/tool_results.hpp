#pragma once

// Shapes every agent protocol shares: tool calls with a title in their
// input, tool results (a string, a list of content blocks or a structured
// object) and question options, turned into the same activity items and
// options for every provider.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers {

// Output texts are cut to this many characters, then the truncation notice.
inline constexpr std::size_t max_activity_output_chars = 16000;

// The title of a tool call: a "title" member of any type ends the search;
// else the first of /arguments/title, /input/title, /tool_input/title that
// resolves. Only a non-blank string gives a title (trimmed).
std::optional<std::string> find_tool_call_title(const json::Value* call);

// Trimmed; blank gives nothing; past the limit, cut and the notice added.
std::optional<std::string> truncate_activity_output(std::string_view text);

// The texts of a content list: strings and text blocks unchanged, images
// skipped, anything else as indented JSON.
std::vector<std::string> content_text_blocks(const json::Array& blocks);

// A finished activity item for one tool result. Missing and null values
// are alike for the arguments and the result.
protocol::ActivityItem tool_result_to_activity(std::optional<std::string> source_id, protocol::ActivityKind kind,
                                               std::string title, const json::Value* arguments,
                                               const json::Value* result, const json::Value* image_source,
                                               bool failed, bool complete);

// Appends the image URLs and data URLs found anywhere in `value`.
void collect_tool_images(const json::Value& value, std::vector<std::string>& image_urls);

// One option per element with a non-blank "label" string.
std::vector<protocol::UserInputOption> read_question_options(const json::Array& options);

}  // namespace orvo::providers
