/*
 * Turns the raw output of tools into readable text. normalize_activity_output is the entry for
 * activity items: it parses the output as JSON and, when the value looks like a tool result, has
 * the extractors dig the text out. extract_tool_result_text and extract_result_item_text call each
 * other down through nested contents, sharing a depth count that ends the descent. Images are
 * skipped, and blank text counts as no text.
 */
#include "protocol/tool_output.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "protocol/agent_text.hpp"

namespace orvo::protocol {

namespace {

// Depth starts at 0, so values at depths 0 to 6 are examined and anything at 7 gives no text.
constexpr int max_extract_depth = 7;

// A member that is null or false still counts as present.
bool has_member(const json::Value& object, std::string_view key) { return object.find_last(key) != nullptr; }

// Holds for an empty array too, so the caller checks for that first.
bool content_items_all_typed(const json::Array& items) {
  return std::all_of(items.begin(), items.end(), [](const json::Value& item) {
    return item.is_object() && string_member(item, "type") != nullptr;
  });
}

// Repeated keys are removed first, so that the printed text shows each key once.
std::optional<std::string> indented_text(const json::Value& value) {
  return non_blank_string(json::to_string(without_repeated_keys(value), json::Style::pretty));
}

}  // namespace

json::Value without_repeated_keys(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Array{};
    for (const auto& item : value.as_array()) out.push_back(without_repeated_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  json::Value out = json::Object{};
  const auto& members = value.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The key keeps its first place but takes its last value: a=1, b=2, a=3 becomes a=3, b=2.
    // Later repeats are skipped here.
    if (out.find(members[i].key)) continue;
    out.insert(members[i].key, without_repeated_keys(*value.find_last(members[i].key)));
  }
  return out;
}


// Drops everything but ASCII letters and digits, so "tool_result", "toolResult" and "tool-result"
// all become "toolresult", the form is_result_type_name compares with.
std::string normalize_result_type_name(std::string_view type) {
  std::string out;
  for (char c : type) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
    else if (c >= 'A' && c <= 'Z') out.push_back(ascii_lower(c));
  }
  return out;
}

bool is_result_type_name(std::string_view normalized) {
  for (auto name : {"text", "result", "toolresult", "tooloutput", "commandresult", "commandoutput"})
    if (normalized == name) return true;
  return false;
}

bool looks_like_tool_result(const json::Value& value) {
  if (!value.is_object()) return false;
  for (auto key : {"aggregatedOutput", "structuredContent", "stdout", "stderr", "toolCallId", "tool_call_id"})
    if (has_member(value, key)) return true;
  // A body key alone is too common to prove a result; it needs an error flag beside it, whatever
  // the flag's value.
  const bool has_body = has_member(value, "content") || has_member(value, "result") || has_member(value, "output");
  if (has_body && (has_member(value, "isError") || has_member(value, "is_error"))) return true;
  if (const auto* type = string_member(value, "type"); type && is_result_type_name(normalize_result_type_name(*type)))
    return true;
  const auto* content = value.find_last("content");
  return content && content->is_array() && !content->as_array().empty() && content_items_all_typed(content->as_array());
}

bool is_image_item(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto* type = string_member(value, "type");
  if (!type) return false;
  if (*type == "image" || *type == "inputImage") return true;
  if (*type != "file") return false;
  // The first of these keys that is present decides: with mime "text/plain" and mimeType
  // "image/png" the file is no image.
  for (auto key : {"mime", "mimeType", "mime_type"}) {
    const auto* mime = value.find_last(key);
    if (!mime) continue;
    return mime->is_string() && mime->as_string().starts_with("image/");
  }
  return false;
}

std::optional<std::string> extract_tool_result_text(const json::Value& value, int depth) {
  if (depth >= max_extract_depth) return std::nullopt;
  switch (value.kind()) {
    case json::Kind::null:
      return std::nullopt;
    case json::Kind::boolean:
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
      return non_blank_string(json::to_string(value));
    case json::Kind::string: {
      auto text = non_blank_string(value.as_string());
      if (!text) return std::nullopt;
      // A result may itself be serialized inside a string. Only JSON that looks like a result is
      // unwrapped; other JSON text is returned as it is.
      if (auto parsed = parse_json_text(*text); parsed && looks_like_tool_result(*parsed))
        return extract_tool_result_text(*parsed, depth + 1);
      return text;
    }
    case json::Kind::array: {
      std::string joined;
      bool first = true;
      for (const auto& item : value.as_array()) {
        // Skipped before extraction, so that image data does not end up in the text. Parts that
        // remain are separated by a blank line.
        if (is_image_item(item)) continue;
        auto text = extract_result_item_text(item, depth + 1);
        if (!text) continue;
        if (!first) joined.append("\n\n");
        joined.append(*text);
        first = false;
      }
      return non_blank_string(joined);
    }
    case json::Kind::object:
      break;
  }
  // A text item is decided here: when its text is blank or missing, no other member is tried.
  if (const auto* type = string_member(value, "type"); type && *type == "text") {
    const auto* text = string_member(value, "text");
    return text ? non_blank_string(*text) : std::nullopt;
  }
  // Structured content wins over the streams and the content; null is treated as absent.
  if (const auto* structured = value.find_last("structuredContent"); structured && !structured->is_null())
    return indented_text(*structured);
  if (const auto* aggregated = string_member(value, "aggregatedOutput"))
    if (auto text = non_blank_string(*aggregated)) return text;
  std::string streams;
  // Output "a" and error "b" give "a", a newline, then "b"; a blank stream adds no separator.
  for (auto key : {"stdout", "stderr"}) {
    const auto* stream = string_member(value, key);
    auto text = stream ? non_blank_string(*stream) : std::nullopt;
    if (!text) continue;
    if (!streams.empty()) streams.push_back('\n');
    streams.append(*text);
  }
  if (auto text = non_blank_string(streams)) return text;
  // The first key that yields text wins, so a content holding only images falls through to result
  // and the rest.
  for (auto key : {"content", "result", "output", "message", "text"}) {
    const auto* inner = value.find_last(key);
    if (!inner || inner->is_null()) continue;
    if (auto text = extract_result_item_text(*inner, depth + 1)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> extract_result_item_text(const json::Value& value, int depth) {
  // Passes depth on unchanged, since the callers have already added one for this step. The result
  // check precedes the image check, so an item that passes both is treated as a result.
  if (looks_like_tool_result(value) || value.is_string() || value.is_array()) return extract_tool_result_text(value, depth);
  if (is_image_item(value)) return std::nullopt;
  return indented_text(value);
}

void normalize_activity_output(ActivityItem& item) {
  if (item.kind != ActivityKind::command && item.kind != ActivityKind::file_change) return;
  auto output = std::move(item.output);
  // Moving from an optional leaves it engaged, so it is reset explicitly; every return without a
  // new text then leaves the item with no output.
  item.output.reset();
  if (!output) return;
  auto trimmed = non_blank_string(*output);
  if (!trimmed) return;
  if (auto parsed = parse_json_text(*trimmed); parsed && looks_like_tool_result(*parsed)) {
    // May give none, for instance when the content is a single image; the raw JSON is not put
    // back.
    item.output = extract_tool_result_text(*parsed, 0);
    return;
  }
  item.output = std::move(trimmed);
}

}  // namespace orvo::protocol
