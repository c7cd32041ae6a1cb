/*
 * Turns the JSON of a tool call and its result into an activity item, and reads titles and
 * question options from such JSON. tool_result_to_activity draws on the same result twice:
 * result_output_text unwraps it to readable text, leaving image blocks out, while
 * collect_tool_images walks it for the images alone. Output text goes through
 * truncate_activity_output, which bounds it and turns blank text into no value. Nothing is kept
 * between calls.
 */
#include "providers/common/tool_results.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "protocol/tool_output.hpp"

namespace orvo::providers {

namespace {

// The pointer leads into `object` and is valid only as long as that value is.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const auto* member = object.find_last(key);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

// An explicit null counts as absent, so "structuredContent": null still lets "content" be used.
const json::Value* non_null_member(const json::Value& object, std::string_view key) {
  const auto* member = object.find_last(key);
  return member && !member->is_null() ? member : nullptr;
}

std::optional<std::string> non_blank_trimmed(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto trimmed = trim_white_space(value->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string pretty_text(const json::Value& value) {
  return json::to_string(protocol::without_repeated_keys(value), json::Style::pretty);
}

// The MIME type a block declares: the first of its MIME members that
// exists decides, and only a string counts.
std::optional<std::string_view> block_mime_type(const json::Value& block) {
  for (auto key : {"mime", "mimeType", "mime_type"}) {
    if (const auto* member = block.find_last(key)) {
      if (member->is_string()) return member->as_string();
      return std::nullopt;
    }
  }
  // Asked only when the block has none of the three members above.
  if (const auto* source = block.find_last("source"); source && source->is_object())
    if (const auto* media = string_member(*source, "media_type")) return *media;
  return std::nullopt;
}

// A "file" block is an image only when its declared type starts with "image/"; without a declared
// type it stays with the text.
bool is_image_block(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto* type = string_member(value, "type");
  if (!type) return false;
  if (*type == "image" || *type == "inputImage") return true;
  if (*type != "file") return false;
  auto mime = block_mime_type(value);
  return mime && mime->starts_with("image/");
}

std::string data_url(std::string_view mime, std::string_view data) {
  std::string url = "data:";
  url.append(mime).append(";base64,").append(data);
  return url;
}

// Adds at most one reference per block, preferring a URL, then inline data, then the data of a
// nested "source". A block with none of them adds nothing.
void append_image_reference(const json::Value& block, std::vector<std::string>& out) {
  for (auto key : {"imageUrl", "image_url", "url"}) {
    if (const auto* member = block.find_last(key)) {
      if (member->is_string()) {
        out.push_back(member->as_string());
        return;
      }
      // The first URL member that exists decides: when it is not a string, the other URL names are
      // not tried and the inline data is next.
      break;
    }
  }
  if (const auto* data = string_member(block, "data")) {
    auto declared = block_mime_type(block);
    // The data is taken as base64 already and is not encoded here; without a declared type it is
    // labelled image/png.
    out.push_back(data_url(declared ? *declared : "image/png", *data));
    return;
  }
  if (const auto* source = block.find_last("source"); source && source->is_object()) {
    if (const auto* data = string_member(*source, "data")) {
      const auto* media = string_member(*source, "media_type");
      out.push_back(data_url(media ? std::string_view(*media) : "image/png", *data));
    }
  }
}

// Follows "content" inwards until it meets a string, an array or an object without it.
// {"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]} leads to the array and gives
// "a" and "b" with a blank line between them. The loop ends because each step goes one level
// deeper.
std::optional<std::string> result_output_text(const json::Value& result) {
  const json::Value* current = &result;
  while (true) {
    if (current->is_string()) return truncate_activity_output(current->as_string());
    if (!current->is_object()) break;
    // Structured content wins over "content" at the same level, which is then not read for the
    // text.
    if (const auto* structured = non_null_member(*current, "structuredContent"))
      return truncate_activity_output(pretty_text(*structured));
    const auto* content = non_null_member(*current, "content");
    if (!content) break;
    current = content;
  }
  if (current->is_array()) {
    std::string joined;
    auto blocks = content_text_blocks(current->as_array());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += blocks[i];
    }
    // An array holding only images joins to an empty string and so gives no output.
    return truncate_activity_output(joined);
  }
  // What is left, such as a number or an object without "content", is shown as its JSON.
  return truncate_activity_output(pretty_text(*current));
}

std::optional<std::string> first_non_blank_line(std::string_view text) {
  while (true) {
    const auto end = text.find('\n');
    auto line = trim_white_space(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// The call's own title is preferred to one inside its arguments. The first title member found
// decides even when it is blank or not a string: {"title":" ","input":{"title":"Build"}} gives
// none. Arguments that are not an object, such as JSON held in a string, are passed over.
std::optional<std::string> find_tool_call_title(const json::Value* call) {
  if (!call) return std::nullopt;
  if (call->is_object()) {
    if (const auto* title = call->find_last("title")) return non_blank_trimmed(title);
  }
  for (auto container : {"arguments", "input", "tool_input"}) {
    if (!call->is_object()) break;
    const auto* inner = call->find_last(container);
    if (!inner || !inner->is_object()) continue;
    if (const auto* title = inner->find_last("title")) return non_blank_trimmed(title);
  }
  return std::nullopt;
}

std::optional<std::string> truncate_activity_output(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // The limit counts characters while the cut is a byte position, so no UTF-8 sequence is split.
  // The notice added below comes on top of the limit.
  const std::size_t cut = utf8_prefix_bytes(trimmed, max_activity_output_chars);
  if (cut == trimmed.size()) return std::string(trimmed);
  std::string out(trimmed.substr(0, cut));
  out += messages::translate_text("activity.output_truncated");
  return out;
}

std::vector<std::string> content_text_blocks(const json::Array& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    // Must come before the JSON fallback below, which would otherwise print an image's base64 data
    // as text.
    if (is_image_block(block)) continue;
    if (block.is_string()) {
      texts.push_back(block.as_string());
      continue;
    }
    if (block.is_object()) {
      const auto* type = string_member(block, "type");
      const auto* text = string_member(block, "text");
      if (type && *type == "text" && text) {
        texts.push_back(*text);
        continue;
      }
    }
    // A block of unknown shape is shown as JSON rather than lost, and is cut on its own so that
    // one large block does not crowd out the rest before the joined text is cut.
    if (auto text = truncate_activity_output(pretty_text(block))) texts.push_back(std::move(*text));
  }
  return texts;
}

// Goes depth first and adds a block's own image before those nested in it. Only the four members
// named below are followed, in that order, so an image under another key is not found. Repeats are
// kept; the caller removes them.
void collect_tool_images(const json::Value& value, std::vector<std::string>& image_urls) {
  if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_tool_images(item, image_urls);
    return;
  }
  if (!value.is_object()) return;
  if (is_image_block(value)) append_image_reference(value, image_urls);
  for (auto key : {"content", "attachments", "files", "result"})
    if (const auto* member = value.find_last(key)) collect_tool_images(*member, image_urls);
}

protocol::ActivityItem tool_result_to_activity(std::optional<std::string> source_id, protocol::ActivityKind kind,
                                               std::string title, const json::Value* arguments,
                                               const json::Value* result, const json::Value* image_source,
                                               bool failed, bool complete) {
  std::optional<std::string> arguments_text;
  if (arguments && !arguments->is_null()) arguments_text = truncate_activity_output(pretty_text(*arguments));
  std::optional<std::string> output;
  if (result && !result->is_null()) output = result_output_text(*result);

  std::vector<std::string> images;
  if (result) collect_tool_images(*result, images);
  if (image_source) collect_tool_images(*image_source, images);
  // The result and `image_source` may name the same image; the first occurrence keeps its place. A
  // linear search keeps that order.
  std::vector<std::string> unique;
  for (auto& image : images)
    if (std::find(unique.begin(), unique.end(), image) == unique.end()) unique.push_back(std::move(image));

  std::optional<std::string> detail;
  // Only a failure gets a detail. The output is already trimmed and cut here, so "exit 1" followed
  // by a long trace gives "exit 1".
  if (failed && output) detail = first_non_blank_line(*output);

  auto item = protocol::new_activity_item(std::move(source_id), kind, std::move(title), std::move(detail), complete);
  item.arguments = std::move(arguments_text);
  // Receives only the item, so the arguments text has to be set before this call; the same holds
  // for the output and normalize_activity_output below.
  protocol::apply_activity_arguments_text(item);
  if (arguments) protocol::apply_activity_arguments(item, *arguments);
  item.output = std::move(output);
  protocol::normalize_activity_output(item);
  item.image_urls = std::move(unique);
  item.failed = failed;
  return item;
}

// Entries that are not objects or have no usable label are left out, so positions in the result
// can differ from those in `options`. A blank description becomes no description, and the option
// stays.
std::vector<protocol::UserInputOption> read_question_options(const json::Array& options) {
  std::vector<protocol::UserInputOption> out;
  for (const auto& option : options) {
    if (!option.is_object()) continue;
    auto label = non_blank_trimmed(option.find_last("label"));
    if (!label) continue;
    out.push_back({std::move(*label), non_blank_trimmed(option.find_last("description"))});
  }
  return out;
}

}  // namespace orvo::providers
