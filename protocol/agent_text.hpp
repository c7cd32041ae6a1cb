#pragma once

// Text rules shared by the activity normalisation: agents' texts are
// trimmed by Unicode White_Space, and a text "is JSON" only when it holds
// one whole value; anything else is plain text, never an error.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace orvo::protocol {

// The text parsed as one whole JSON value, or nothing.
std::optional<json::Value> parse_json_text(std::string_view text);

// The trimmed text, or nothing when it is blank.
std::optional<std::string> non_blank_string(std::string_view text);

// The value of the last member named `key` when it is a string. Agents'
// JSON is read as a map, so a repeated key counts with its last value.
const std::string* string_member(const json::Value& object, std::string_view key);

}  // namespace orvo::protocol
