/*
 * Turns JSON items and a generated answer into short display texts. The item readers test a type
 * string, then look for the members they need, and fall back to a more general text or an empty
 * result when one is missing or blank. The file activity leans on the checks made by the function
 * that picks the single command action. No state is kept between calls; returned strings are
 * copies, while the picked action points into the item passed in.
 */
#include "providers/codex/texts.hpp"

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/codex/item_fields.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::codex {

namespace {

// Goes through utf8_prefix_bytes like kActivityTextLimit, so it counts Unicode scalar values, not
// bytes.
constexpr std::size_t kTitleLimit = 80;

// The trimmed text of a string member, nothing when absent or blank.
std::optional<std::string> trimmed_member(const json::Value& object, std::string_view key) {
  return trimmed_nonempty_text(member(&object, key));
}

// Works on bytes, so `set` must stay ASCII: a multi-byte character in it could match part of
// another character. The result is a view into `text`.
std::string_view trim_set(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

}  // namespace

std::optional<std::string> limit_activity_text(std::string_view text) {
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // A byte offset, not a character count; it equals the full size exactly when the text is within
  // the limit. The marker comes on top of the limit.
  const std::size_t cut = utf8_prefix_bytes(trimmed, kActivityTextLimit);
  if (cut == trimmed.size()) return std::string(trimmed);
  std::string out(trimmed.substr(0, cut));
  out += kTruncatedMarker;
  return out;
}

std::optional<std::string> codex_json_scalar_text(const json::Value* value) { return id_text(value); }

std::vector<std::string> codex_item_image_urls(const json::Value& item) {
  const auto* type = string_at(&item, "type");
  if (!type || *type != "mcpToolCall") return {};
  return next_input_image_url(member_at(&item, "/result/content"));
}

const json::Value* single_codex_command_action(const json::Value& item) {
  const auto* type = string_at(&item, "type");
  if (!type || *type != "commandExecution") return nullptr;
  const auto* actions = member(&item, "commandActions");
  // The size test also keeps front() below from running on an empty array.
  if (!actions || !actions->is_array() || actions->as_array().size() != 1) return nullptr;
  const auto& action = actions->as_array().front();
  const auto* action_type = string_at(&action, "type");
  if (!action_type || (*action_type != "read" && *action_type != "search" && *action_type != "listFiles"))
    return nullptr;
  return &action;
}

std::optional<std::pair<protocol::ActivityKind, std::string>> codex_command_action_activity(const json::Value& item) {
  using protocol::ActivityKind;
  const auto* action = single_codex_command_action(item);
  if (!action) return std::nullopt;
  // Dereferenced unchecked because single_codex_command_action only returns an action whose "type"
  // is one of three strings. A type added there needs a branch here, or it is labelled as listing
  // files.
  const auto& type = *string_at(action, "type");
  if (type == "read") return std::pair{ActivityKind::file_read, messages::translate_text("activity.read_file")};
  if (type == "search") return std::pair{ActivityKind::file_search, messages::translate_text("activity.search_files")};
  return std::pair{ActivityKind::file_list, messages::translate_text("activity.list_files")};
}

std::string codex_web_search_title(const json::Value& item) {
  const auto* action = member(&item, "action");
  if (!item.is_object() || !action) return messages::translate_text("activity.searched_web");
  if (const auto* type = string_at(action, "type")) {
    if (*type == "search") {
      // A non-blank "query" wins; otherwise the first non-blank entry of "queries" is used. With
      // "query" blank and "queries" holding "" and "cats", the title names "cats".
      auto query = trimmed_member(*action, "query");
      if (!query)
        if (const auto* queries = member(action, "queries"); queries && queries->is_array())
          for (const auto& entry : queries->as_array())
            if ((query = trimmed_nonempty_text(&entry))) break;
      if (query) return messages::message_text("activity.search_for", {{"query", *query}});
      return messages::translate_text("activity.searched_web");
    }
    if (*type == "openPage") {
      if (auto url = trimmed_member(*action, "url")) return codex_open_url_title(*url);
      return messages::translate_text("activity.opened_web_page");
    }
    if (*type == "findInPage") {
      const auto pattern = trimmed_member(*action, "pattern");
      const auto url = trimmed_member(*action, "url");
      if (pattern && url) return messages::message_text("activity.find_in_url", {{"pattern", *pattern}, {"url", *url}});
      if (pattern) return messages::message_text("activity.find_on_page", {{"pattern", *pattern}});
      if (url) return messages::message_text("activity.search_within_url", {{"url", *url}});
      return messages::translate_text("activity.searched_within_page");
    }
  }
  // Reached only when the action's type is absent or not one of the three above, which all return
  // inside their blocks.
  const auto* results = member(&item, "results");
  const std::size_t count = results && results->is_array() ? results->as_array().size() : 0;
  if (count == 1) return messages::message_text("activity.browsed_page", {{"count", "1"}});
  if (count > 1) return messages::message_text("activity.browsed_pages", {{"count", std::to_string(count)}});
  return messages::translate_text("activity.browsed_web");
}

std::string codex_open_url_title(std::string_view url) {
  return messages::message_text("activity.open_url", {{"url", url}});
}

std::optional<std::string> clean_codex_title(std::string_view answer) {
  const auto trimmed = trim_white_space(answer);
  // An owned copy, because `parsed` is gone after the next block while the views below still point
  // into this text.
  std::string candidate(trimmed);
  if (auto parsed = json::parse(trimmed)) {
    // Other JSON, such as a number or an object without a "title" string, leaves the raw answer as
    // the candidate.
    if (const auto* title = string_at(&*parsed, "title"); title && parsed->is_object()) candidate = *title;
    else if (parsed->is_string()) candidate = parsed->as_string();
  }
  std::optional<std::string_view> chosen;
  std::string_view rest = candidate;
  while (!chosen) {
    const auto end = rest.find('\n');
    auto line = trim_white_space(rest.substr(0, end));
    if (!line.empty() && !line.starts_with("```") && line != "json") chosen = line;
    // Must come before the next step: `end + 1` would wrap to 0 for npos, and the loop would stand
    // still.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!chosen) return std::nullopt;
  std::string_view line = *chosen;
  // Drops the six bytes of the prefix. Traced on: Title: "Fix  login bug." This leaves the quoted
  // part, the next step takes the quotes, the loop joins the double blank, and the full stop goes
  // last, giving: Fix login bug
  if (line.starts_with("Title:") || line.starts_with("title:")) line = trim_white_space(line.substr(6));
  line = trim_set(line, "\"#'*_`");
  std::string words;
  bool pending_blank = false;
  for (char32_t c : Utf8Scalars(line)) {
    if (is_unicode_white_space(c)) {
      // A run of blanks is only remembered, and written as one space before the next visible
      // character, so leading and trailing blanks vanish.
      pending_blank = !words.empty();
      continue;
    }
    if (pending_blank) words += ' ';
    pending_blank = false;
    append_utf8(words, c);
  }
  std::string_view result = words;
  while (!result.empty() && std::string_view(":;,.").find(result.back()) != std::string_view::npos)
    result.remove_suffix(1);
  // Removing punctuation can expose a blank, as in "Fix bug ." which is "Fix bug " at this point.
  result = trim_white_space(result);
  if (result.empty()) return std::nullopt;
  // Trimmed again because the cut may fall right after a space.
  result = trim_white_space(result.substr(0, utf8_prefix_bytes(result, kTitleLimit)));
  if (result.empty()) return std::nullopt;
  return std::string(result);
}

}  // namespace orvo::providers::codex
