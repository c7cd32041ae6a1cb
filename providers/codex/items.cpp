/*
 * Translates Codex thread items into runtime events. translate_codex_item drives the work: it
 * sends background work for commands and sub-agents first, then the activity. codex_activity_item
 * asks for the kind before anything else, since an item without a kind is no activity, and then
 * gathers title, output, images, detail and arguments from the same JSON. Output is worked out
 * before detail because a failed item's detail is taken from its output. Nothing is remembered
 * between two arrivals of an item; the `completed` flag is passed down as an argument.
 */
#include "providers/codex/items.hpp"

#include <limits>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/codex/item_fields.hpp"
#include "providers/codex/texts.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::codex {

namespace rt = protocol::runtime_event;
using protocol::ActivityKind;

namespace {

// The ellipsis of a shortened title is added on top of this limit.
constexpr std::size_t kSubagentTitleLimit = 96;

// Compares exactly, case included, whereas codex_activity_kind lowers the type before searching
// it.
bool type_is(const json::Value& item, std::string_view type) {
  const auto* text = string_at(&item, "type");
  return text && *text == type;
}

// Out-of-range numbers give nothing rather than being wrapped: 4294967296 cast to 32 bits would be
// 0 and read as a successful exit.
std::optional<std::int32_t> signed_32(const json::Value* value) {
  const auto wide = signed_integer(value);
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*wide);
}

// Treats a JSON null like a missing key, so "error": null does not mark an item as failed.
const json::Value* present_not_null(const json::Value* object, std::string_view key) {
  const auto* value = member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

// Removes whole characters, not bytes. The inner loop steps back over UTF-8 continuation bytes
// (10xxxxxx) to the lead byte: for U+3000, stored as E3 80 80, it moves back two bytes and all
// three are removed. Bytes that do not decode end the trimming, and so does the first character
// that is not white space.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto c = decode_utf8(text, pos);
    if (!c || !is_unicode_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// An exit code is always reported, with the output when there is some and alone when the output is
// blank. Without a code, blank output gives nothing.
std::optional<std::string> command_output(const json::Value& item) {
  const auto* aggregated = string_at(&item, "aggregatedOutput");
  const std::string_view text = aggregated ? std::string_view(*aggregated) : std::string_view();
  // Read without the 32-bit limit, so a larger code still appears in the text although the
  // background work item leaves it out.
  const auto code = signed_integer(member(&item, "exitCode"));
  const bool blank = is_blank(text);
  if (code) {
    const std::string number = std::to_string(*code);
    if (!blank)
      return limit_activity_text(
          messages::message_text("activity.output_with_exit_code", {{"output", trim_end(text)}, {"code", number}}));
    return limit_activity_text(messages::message_text("activity.exit_code", {{"code", number}}));
  }
  if (blank) return std::nullopt;
  return limit_activity_text(trim_end(text));
}

// The first match wins: an error message hides any result, and structured content hides the
// content blocks.
std::optional<std::string> mcp_output(const json::Value& item) {
  if (const auto* message = string_at(&item, "/error/message")) return limit_activity_text(*message);
  const auto* result = present_not_null(&item, "result");
  if (!result) return std::nullopt;
  if (const auto* structured = present_not_null(result, "structuredContent")) return pretty_activity_json(*structured);
  if (const auto* content = present_not_null(result, "content")) return codex_content_blocks_text(content);
  return std::nullopt;
}

}  // namespace

// Each ASCII capital after the first character gets its own space, so "readURL" becomes "Read U R
// L". Runs of "-" and "_" collapse into one space.
std::string humanize_codex_identifier(std::string_view text) {
  std::string title;
  bool first = true;
  for (char c : text) {
    if (c == '-' || c == '_') {
      if (title.empty() || title.back() != ' ') title += ' ';
    } else {
      if (!first && c >= 'A' && c <= 'Z') title += ' ';
      title += c;
    }
    first = false;
  }
  if (title.empty()) return "Activity";
  // The first character is upper-cased by the full mapping (it may grow).
  std::size_t pos = 0;
  // Decoding moves pos past the first character, so the substr below starts at the second one even
  // when the first takes several bytes. A title that does not decode is returned without
  // upper-casing.
  if (!decode_utf8(title, pos)) return title;
  return to_unicode_upper(std::string_view(title).substr(0, pos)) + title.substr(pos);
}

// For "\r\n  \nerr" the first two lines are blank and the result is "err". A "\r" is stripped only
// where "\n" follows, so one at the very end of the text stays.
std::optional<std::string> first_nonblank_line(std::string_view text) {
  while (true) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) return std::string(line);
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::string> pretty_activity_json(const json::Value& value) {
  return limit_activity_text(json::to_string(value, json::Style::pretty));
}

std::optional<std::string> codex_content_blocks_text(const json::Value* blocks) {
  if (!blocks || !blocks->is_array()) return std::nullopt;
  std::string joined;
  // A flag rather than a test for an empty string: an empty first text still counts as a block and
  // gets its separator.
  bool first = true;
  for (auto& text : next_content_text(blocks)) {
    if (!first) joined += "\n\n";
    joined += text;
    first = false;
  }
  return limit_activity_text(joined);
}

// Matches parts of the lowered type, so order matters: a type holding two of the words takes the
// earlier branch. A type with none of them, such as "agentMessage", gives nothing, and
// codex_activity_item then makes no activity.
std::optional<ActivityKind> codex_activity_kind(const json::Value& item) {
  const auto* type = string_at(&item, "type");
  if (!item.is_object() || !type) return std::nullopt;
  const std::string lower = to_ascii_lower(*type);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("command")) {
    // A recognised command action supplies the kind here and the title in codex_activity_title,
    // from the same call, so the two stay in step.
    if (auto action = codex_command_action_activity(item)) return action->first;
    return ActivityKind::command;
  }
  if (has("filechange") || has("patch")) return ActivityKind::file_change;
  if (has("websearch")) return ActivityKind::search;
  if (has("plan") || has("todo")) return ActivityKind::plan;
  if (has("tool") || has("collab")) {
    // "name" is read only when "tool" is absent. A "tool" that is not a string gives the general
    // tool kind.
    const auto* tool = member(&item, "tool");
    if (!tool) tool = member(&item, "name");
    if (tool && tool->is_string()) return protocol::classify_tool_name(tool->as_string());
    return ActivityKind::tool;
  }
  return std::nullopt;
}

// Tries sources from the most telling to the least, ending with the type name and then a fixed
// text. A string "command" is taken even when it is empty.
std::string codex_activity_title(const json::Value& item) {
  if (auto action = codex_command_action_activity(item)) return std::move(action->second);
  if (!item.is_object()) return messages::translate_text("activity.activity");
  if (const auto* command = string_at(&item, "command")) return *command;
  if (auto query = trimmed_nonempty_text(member(&item, "query")))
    return messages::message_text("activity.search_for", {{"query", *query}});
  if (type_is(item, "webSearch")) return codex_web_search_title(item);
  // The title in the call's arguments is preferred; a missing or blank one falls through to the
  // tool name.
  if (type_is(item, "mcpToolCall"))
    if (auto title = trimmed_nonempty_text(member_at(&item, "/arguments/title"))) return *title;
  if (const auto* tool = string_at(&item, "tool")) return humanize_codex_identifier(*tool);
  if (const auto* type = string_at(&item, "type")) return humanize_codex_identifier(*type);
  return messages::translate_text("activity.activity");
}

std::optional<std::string> codex_activity_output(const json::Value& item) {
  if (type_is(item, "commandExecution")) return command_output(item);
  if (type_is(item, "mcpToolCall")) return mcp_output(item);
  return std::nullopt;
}

// One sign of failure is enough: a nonzero exit code fails an item even if its status says
// "completed". A missing exit code is no sign either way.
bool codex_item_failed(const json::Value& item) {
  if (!item.is_object()) return false;
  // A command the user declined did not run: it ends failed, not completed.
  if (const auto* status = string_at(&item, "status"); status && (*status == "failed" || *status == "declined"))
    return true;
  // Only a real boolean false counts; a missing "success" or one of another type is ignored.
  if (const auto* success = member(&item, "success"); success && success->is_bool() && !success->as_bool())
    return true;
  if (present_not_null(&item, "error")) return true;
  const auto code = signed_integer(member(&item, "exitCode"));
  return code && *code != 0;
}

// A failed item shows the first line of its output that has text, trimmed: "\n  error: x\n" gives
// "error: x". Otherwise the first string among folder, path and status is used, even an empty one.
std::optional<std::string> codex_activity_detail(const json::Value& item, const std::optional<std::string>& output) {
  if (output && codex_item_failed(item))
    if (auto line = first_nonblank_line(*output)) return std::string(trim_white_space(*line));
  if (!item.is_object() || type_is(item, "fileChange")) return std::nullopt;
  for (const char* key : {"cwd", "path", "status"})
    if (const auto* text = string_at(&item, key)) return *text;
  return std::nullopt;
}

// File changes and commands are written as JSON in the default style, MCP arguments in the
// indented one. Other types have no arguments text.
std::optional<std::string> codex_activity_arguments(const json::Value& item) {
  if (type_is(item, "fileChange")) {
    if (const auto* changes = present_not_null(&item, "changes")) return limit_activity_text(json::to_string(*changes));
    return std::nullopt;
  }
  if (type_is(item, "commandExecution")) {
    json::Object arguments;
    // Values are copied as they stand, whatever their type, and absent keys are left out.
    if (const auto* command = member(&item, "command")) arguments.push_back({"command", *command});
    if (const auto* cwd = member(&item, "cwd")) arguments.push_back({"cwd", *cwd});
    if (const auto* action = single_codex_command_action(item)) arguments.push_back({"action", *action});
    // Without this an item with none of the three would show "{}" as its arguments.
    if (arguments.empty()) return std::nullopt;
    return limit_activity_text(json::to_string(json::Value(std::move(arguments))));
  }
  if (type_is(item, "mcpToolCall"))
    if (const auto* arguments = present_not_null(&item, "arguments")) return pretty_activity_json(*arguments);
  return std::nullopt;
}

// Needs a string id, because the id becomes the item's key. A second arrival with the same id
// therefore carries the same key as the first.
std::optional<protocol::BackgroundWorkItem> codex_command_background_work(const json::Value& item, bool completed) {
  using protocol::BackgroundWorkStatus;
  const auto* id = string_at(&item, "id");
  if (!type_is(item, "commandExecution") || !id) return std::nullopt;
  const auto* command = string_at(&item, "command");
  std::string command_text = command ? *command : messages::translate_text("background.command");
  const auto exit_code = signed_32(member(&item, "exitCode"));
  // Before completion the status is running whatever else the item says; failure is judged only
  // once `completed` is set.
  auto status = BackgroundWorkStatus::running;
  if (completed)
    status = codex_item_failed(item) || (exit_code && *exit_code != 0) ? BackgroundWorkStatus::failed
                                                                        : BackgroundWorkStatus::completed;
  auto work = new_process_work_item(*id, command_text, status);
  work.command = std::move(command_text);
  if (const auto* cwd = string_at(&item, "cwd")) work.cwd = *cwd;
  if (const auto* output = non_empty_string_at(&item, "aggregatedOutput")) work.output = *output;
  // The second spelling is tried only when the first is absent. Negative or non-numeric durations
  // are left out.
  const auto* duration = member(&item, "durationMs");
  if (!duration) duration = member(&item, "duration_ms");
  if (duration && duration->is_u64()) work.duration_ms = duration->as_u64();
  work.exit_code = exit_code;
  work.control_id = codex_json_scalar_text(member(&item, "processId"));
  // codex_activity_item uses this same id as its source id, which ties the process to its
  // activity.
  work.origin_activity_id = *id;
  work.updated_at_ms = unix_millis();
  return work;
}

// Takes no `completed` flag: each agent's status comes from its entry in "agentsStates". Without
// that object there are no items, however full the call is.
std::vector<protocol::BackgroundWorkItem> codex_subagent_background_work(const json::Value& item) {
  if (!type_is(item, "collabAgentToolCall")) return {};
  SubagentCallDescription call;
  if (const auto* id = string_at(&item, "id")) call.origin_activity_id = *id;
  std::optional<std::string> line;
  if (const auto* prompt = string_at(&item, "prompt")) line = first_nonblank_line(*prompt);
  if (line) {
    const auto trimmed = trim_white_space(*line);
    // cut is a byte offset into the trimmed line. It is smaller than the line only when text was
    // dropped, and only then is the ellipsis added.
    const std::size_t cut = utf8_prefix_bytes(trimmed, kSubagentTitleLimit);
    call.title = std::string(trimmed.substr(0, cut));
    if (cut < trimmed.size()) call.title += "\u2026";
  } else {
    call.title = messages::translate_text("background.subagent");
  }
  if (const auto* model = string_at(&item, "model")) call.model = *model;
  if (const auto* parent = string_at(&item, "senderThreadId")) call.parent_id = *parent;
  // The first key present decides. If its value is not a string the role stays unset and the later
  // keys are not tried. A tool named "spawnAgent" gives the role "Spawn Agent".
  if (const auto* role = first_present(&item, {"agentType", "role", "tool"}); role && role->is_string())
    call.role = humanize_codex_identifier(role->as_string());
  return subagent_state_item(member(&item, "agentsStates"), call);
}

std::optional<protocol::ActivityItem> codex_activity_item(const json::Value& item, bool completed) {
  const auto kind = codex_activity_kind(item);
  if (!kind) return std::nullopt;
  auto title = codex_activity_title(item);
  auto output = codex_activity_output(item);
  auto images = codex_item_image_urls(item);
  // Must run before output is moved into the activity further down, since a failed item's first
  // output line is read here.
  auto detail = codex_activity_detail(item, output);
  std::optional<std::string> source_id;
  if (const auto* id = string_at(&item, "id")) source_id = *id;
  auto activity = protocol::new_activity_item(std::move(source_id), *kind, std::move(title), std::move(detail), completed);
  activity = protocol::with_activity_arguments_text(std::move(activity), codex_activity_arguments(item));
  activity = protocol::with_activity_arguments(std::move(activity), &item);
  activity = protocol::with_activity_output(std::move(activity), std::move(output));
  activity = protocol::with_activity_image_urls(std::move(activity), std::move(images));
  // Set from the item alone, so a started arrival that already carries a sign of failure is marked
  // too.
  activity.failed = codex_item_failed(item);
  return activity;
}

// Send results are dropped on purpose of the casts: a send that does not succeed does not keep the
// later events from being tried. A command item can yield both a background work event and an
// activity.
void translate_codex_item(const json::Value& item, bool completed, const protocol::RuntimeEventSender& events) {
  if (auto work = codex_command_background_work(item, completed))
    (void)events.send(rt::BackgroundWork{std::move(*work)});
  for (auto& work : codex_subagent_background_work(item)) (void)events.send(rt::BackgroundWork{std::move(work)});
  if (auto activity = codex_activity_item(item, completed)) (void)events.send(rt::RichActivity{std::move(*activity)});
}

}  // namespace orvo::providers::codex
