/*
 * Turns loosely typed JSON from the Codex app-server into plain strings, questions and background
 * work items. The walkers take pointers that may be null, check the shape first and append to a
 * vector, so a missing or wrong-shaped array comes out as an empty list. Process items go through
 * new_process_work_item, which callers then fill in with their own fields; sub-agent items are
 * built apart and keyed by thread id. No state is kept between calls, so the functions can be
 * called in any order.
 */
#include "providers/codex/item_fields.hpp"

#include <cstdio>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::codex {

namespace {

// Both spellings count as an image. next_content_text skips these blocks and next_input_image_url
// takes only them, so the two must keep sharing this test.
bool is_image_block(const json::Value& element) {
  const auto* type = string_at(&element, "type");
  return type && (*type == "image" || *type == "inputImage");
}

// Rounds to one digit, so 12.34 gives "12.3". snprintf bounds the write: a huge double is cut to
// 63 characters instead of overrunning the buffer.
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::optional<std::uint64_t> unsigned_value(const json::Value* value) {
  if (value && value->is_u64()) return value->as_u64();
  return std::nullopt;
}

}  // namespace

// Only the presence of the optional is tested, so an empty error text is still a failure.
RollbackReply build_rollback_reply(const std::optional<std::string>& error) {
  if (error) return std::unexpected(*error);
  return {};
}

// The error is looked at first, so an answer that carries both an error and a thread id is a
// failure.
ForkReply build_fork_reply(const std::optional<std::string>& error, const json::Value& answer) {
  if (error) return std::unexpected(*error);
  // Made, not yet let go of by the app-server that made it.
  if (const auto* id = string_at(&answer, "/result/thread/id")) return ForkedThread{*id, false};
  return std::unexpected(std::string("Codex returned no forked thread ID."));
}

// Null pointers and non-arrays are passed over without ending the walk, and duplicate ids are
// kept.
std::vector<std::string> next_item_id(std::initializer_list<const json::Value*> arrays) {
  std::vector<std::string> ids;
  for (const auto* array : arrays) {
    if (!array || !array->is_array()) continue;
    for (const auto& element : array->as_array())
      if (const auto* id = string_at(&element, "id")) ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> next_content_text(const json::Value* content) {
  std::vector<std::string> texts;
  if (!content || !content->is_array()) return texts;
  for (const auto& element : content->as_array()) {
    if (is_image_block(element)) continue;
    const auto* type = string_at(&element, "type");
    // The continue holds even when "text" is missing or not a string: such a block gives nothing
    // and never reaches the JSON fallback below.
    if (type && *type == "text") {
      if (const auto* text = string_at(&element, "text")) texts.push_back(*text);
      continue;
    }
    if (auto text = truncate_activity_output(json::to_string(element, json::Style::pretty)))
      texts.push_back(std::move(*text));
  }
  return texts;
}

std::vector<std::string> next_input_image_url(const json::Value* input) {
  std::vector<std::string> urls;
  if (!input || !input->is_array()) return urls;
  for (const auto& element : input->as_array()) {
    if (!is_image_block(element)) continue;
    // The key is chosen by presence, not by type: with "imageUrl": 5 and "url": "x", the "x" is
    // not used and the element falls through to "data".
    if (const auto* url = first_present(&element, {"imageUrl", "image_url", "url"}); url && url->is_string()) {
      urls.push_back(url->as_string());
      continue;
    }
    const auto* data = string_at(&element, "data");
    if (!data) continue;
    // The data is taken as base64 already and is not encoded here. "AAAA" without a MIME type
    // gives "data:image/png;base64,AAAA".
    const auto* mime = first_present(&element, {"mimeType", "mime_type"});
    const std::string type = mime && mime->is_string() ? mime->as_string() : "image/png";
    urls.push_back("data:" + type + ";base64," + *data);
  }
  return urls;
}

std::vector<protocol::UserInputQuestion> next_user_input_question(const json::Value* questions) {
  std::vector<protocol::UserInputQuestion> read;
  if (!questions || !questions->is_array()) return read;
  std::size_t position = 0;
  for (const auto& element : questions->as_array()) {
    // Counted before the skip below. If the first element has no question text, an id-less second
    // one is still named "question-1".
    const std::size_t here = position++;
    auto question = trimmed_nonempty_text(member(&element, "question"));
    if (!question) continue;
    protocol::UserInputQuestion out;
    out.question = std::move(*question);
    // An empty id is kept: Codex matches the answers by the ids it sent.
    const auto* id = string_at(&element, "id");
    out.id = id ? *id : "question-" + std::to_string(here);
    const auto* header = string_at(&element, "header");
    // A blank header is replaced, but one with text is kept with its surrounding spaces.
    out.header = header && !is_blank(*header) ? *header : "Question";
    if (const auto* options = member(&element, "options"); options && options->is_array())
      out.options = read_question_options(options->as_array());
    read.push_back(std::move(out));
  }
  return read;
}

// Both ids are required: the provider id becomes the item's key, and the process id becomes the
// control id of an item marked as stoppable.
std::optional<protocol::BackgroundWorkItem> background_terminal_item(const json::Value& element) {
  // "id" is tried only when "itemId" is absent. An "itemId" that yields no id text ends in no
  // item.
  const auto* provider_source = member(&element, "itemId");
  if (!provider_source) provider_source = member(&element, "id");
  auto provider_id = id_text(provider_source);
  if (!provider_id) return std::nullopt;
  auto control_id = id_text(member(&element, "processId"));
  if (!control_id) return std::nullopt;
  const auto* command = string_at(&element, "command");
  const std::string command_text = command ? *command : messages::translate_text("background.process");

  // Each part is optional on its own, so a missing figure drops out without leaving a gap or a
  // stray separator.
  std::vector<std::string> parts;
  if (auto pid = unsigned_value(member(&element, "osPid"))) parts.push_back("PID " + std::to_string(*pid));
  if (auto cpu = number_value(member(&element, "cpuPercent"))) parts.push_back("CPU " + one_decimal(*cpu) + "%");
  if (auto rss = unsigned_value(member(&element, "rssKb"))) {
    // Kilobytes to megabytes: 51200 gives "50.0 MB". Small values are raised to a floor, so 50
    // (about 0.049) shows as "0.1 MB" rather than "0.0 MB".
    const double megabytes = static_cast<double>(*rss) / 1024.0;
    parts.push_back((megabytes <= 0.1 ? std::string("0.1") : one_decimal(megabytes)) + " MB");
  }
  std::optional<std::string> detail;
  // The separator goes only between parts, as in "PID 42  ·  CPU 3.5%  ·  50.0 MB". With no parts
  // the detail stays unset instead of becoming an empty string.
  for (const auto& part : parts) detail = detail ? *detail + "  \u00b7  " + part : part;

  auto item = new_process_work_item(std::move(*provider_id), command_text, protocol::BackgroundWorkStatus::running);
  item.command = command_text;
  if (const auto* cwd = string_at(&element, "cwd")) item.cwd = *cwd;
  item.detail = std::move(detail);
  item.control_id = std::move(control_id);
  item.background = true;
  item.can_stop = true;
  item.updated_at_ms = unix_millis();
  return item;
}

std::vector<protocol::BackgroundWorkItem> collect_background_terminals(
    std::initializer_list<const json::Value*> arrays) {
  std::vector<protocol::BackgroundWorkItem> items;
  for (const auto* array : arrays) {
    if (!array || !array->is_array()) continue;
    for (const auto& element : array->as_array())
      if (auto item = background_terminal_item(element)) items.push_back(std::move(*item));
  }
  return items;
}

// Title, role, model, parent and origin come from the call and are the same for every item; the
// key, detail and status come from each entry.
std::vector<protocol::BackgroundWorkItem> subagent_state_item(const json::Value* agents_states,
                                                              const SubagentCallDescription& call) {
  using protocol::BackgroundWorkStatus;
  std::vector<protocol::BackgroundWorkItem> items;
  if (!agents_states || !agents_states->is_object()) return items;
  for (const auto& [thread_id, state] : agents_states->as_object()) {
    protocol::BackgroundWorkItem item;
    item.key = {protocol::BackgroundWorkKind::subagent, thread_id};
    item.title = call.title;
    if (const auto* message = non_empty_string_at(&state, "message")) item.detail = *message;
    item.origin_activity_id = call.origin_activity_id;
    item.role = call.role;
    item.model = call.model;
    item.parent_id = call.parent_id;
    // The default for a missing or unlisted status. A new terminal status has to be added to the
    // chain below, or its agent keeps showing as running.
    item.status = BackgroundWorkStatus::running;
    if (const auto* status = string_at(&state, "status")) {
      if (*status == "pendingInit") item.status = BackgroundWorkStatus::starting;
      else if (*status == "completed" || *status == "shutdown") item.status = BackgroundWorkStatus::completed;
      else if (*status == "errored" || *status == "notFound") item.status = BackgroundWorkStatus::failed;
      else if (*status == "interrupted") item.status = BackgroundWorkStatus::stopped;
    }
    item.background = true;
    item.started_at_ms = unix_millis();
    item.updated_at_ms = unix_millis();
    items.push_back(std::move(item));
  }
  return items;
}

// Sets only what a process item needs from the start. Command, folder, output and control id are
// left for the caller to fill in.
protocol::BackgroundWorkItem new_process_work_item(std::string provider_id, std::string title,
                                                   protocol::BackgroundWorkStatus status) {
  protocol::BackgroundWorkItem item;
  item.key = {protocol::BackgroundWorkKind::process, std::move(provider_id)};
  item.title = std::move(title);
  item.status = status;
  // One clock reading serves both times, so a new item starts with them equal.
  item.started_at_ms = unix_millis();
  item.updated_at_ms = item.started_at_ms;
  return item;
}

}  // namespace orvo::providers::codex
