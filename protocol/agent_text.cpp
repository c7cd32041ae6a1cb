/*
 * Parses, trims and looks up agents' texts so that bad JSON, a blank text or a non-string member
 * gives an empty result, not an error.
 */
#include "protocol/agent_text.hpp"

#include "base/unicode.hpp"
#include "json/text_reader.hpp"

namespace orvo::protocol {

std::optional<json::Value> parse_json_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> non_blank_string(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

const std::string* string_member(const json::Value& object, std::string_view key) {
  // The pointer reaches into `object` and must not outlive it.
  const auto* value = object.find_last(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

}  // namespace orvo::protocol
