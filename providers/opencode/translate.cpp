/*
 * Turns one OpenCode server event into runtime events and into changes of the shared turn flag,
 * permission state and model state. translate_opencode_event picks a handler by the event's
 * "type". Text deltas and tool parts may be collected for a later flush, while other types flush
 * first, which keeps the receiver's order equal to the reading order. The translator state carries
 * what one event must tell a later one: which parts are reasoning, which tool calls are open and
 * which user messages were seen. A caller that sets collect_events must also flush after its read,
 * or the last deltas wait for an event of another type.
 */
#include "providers/opencode/translate.hpp"

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::opencode {

namespace {

namespace rt = protocol::runtime_event;

void send(const OpenCodeReaderShared& shared, protocol::RuntimeEvent event) { (void)shared.events.send(std::move(event)); }

// For the events that may wait for the end of the read.
void send(const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state, protocol::RuntimeEvent event) {
  if (state.collect_events) state.collected.push_back(std::move(event));
  else send(shared, std::move(event));
}

// Treats a JSON null like a missing member, so a part carrying "error": null does not count as
// failed.
const json::Value* present(const json::Value* value) { return value && !value->is_null() ? value : nullptr; }

// take_on_idle decides what this idle means for the turn. Unless it is stale, open permission
// requests are closed and the reasoning marks dropped, even when no turn ended with it.
void on_idle(const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state) {
  const auto idle = shared.turn_flag->take_on_idle();
  // The second idle of a cancelled or failed turn, read after the next
  // prompt was posted: it says nothing about that prompt's turn.
  if (idle.stale) return;
  state.reasoning_parts.clear();
  {
    // Ids move from pending to answered under one lock, so another holder of the mutex never finds
    // an id in neither set. The block ends the lock before anything is sent.
    auto& permissions = *shared.permission_state;
    std::lock_guard lock(permissions.mutex);
    for (auto& [id, request] : permissions.pending) permissions.answered.insert(id);
    permissions.pending.clear();
  }
  if (!idle.ended) return;
  if (idle.ended->error) send(shared, rt::TurnFinished{false, std::move(idle.ended->error)});
  else send(shared, rt::TurnFinished{true, std::nullopt});
}

// A cancelled turn reports an abort as an error; it is none to the user.
bool is_abort(const json::Value* error) {
  const auto* name = string_at(error, "name");
  return name && *name == "MessageAbortedError";
}

// The text of an error OpenCode reported beside `holder`'s "error".
std::string error_text(const json::Value& holder) {
  // The first of the three places that exists wins, even if it holds no string: with a number at
  // /error/message the fixed sentence is returned and the other two are not read.
  const json::Value* text = member_at(&holder, "/error/message");
  if (!text) text = member_at(&holder, "/error/data/message");
  if (!text) text = member(&holder, "message");
  return text && text->is_string() ? text->as_string() : std::string("OpenCode reported an error");
}

void on_error(const json::Value& properties, const OpenCodeReaderShared& shared) {
  if (is_abort(member(&properties, "error"))) return;
  auto text = error_text(properties);
  // The result is ignored here, so the Error event goes out in any case; on_message sends its own
  // only when record_error returns true. The text is recorded first because the send moves it
  // away.
  shared.turn_flag->record_error(text);
  send(shared, rt::Error{std::move(text)});
}

void on_status(const json::Value& properties, const OpenCodeReaderShared& shared) {
  const auto* status = string_at(&properties, "/status/type");
  if (status && *status == "busy") shared.turn_flag->mark_received();
}

void on_message(const json::Value& properties, const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state) {
  // Runs before the role is looked at, since a user message can change the current model too.
  report_opencode_message_usage(properties, *shared.model_state, shared.events);
  const auto* info = member(&properties, "info");
  const auto* role = string_at(info, "role");
  if (!role) return;
  if (*role == "user") {
    // A user message not seen before is the running prompt, taken; later
    // updates of an earlier one are not.
    const auto* id = string_at(info, "id");
    // insert(...).second is true only the first time an id is seen: two updates of message "m1"
    // mark the prompt received once.
    if (id && state.user_messages.insert(*id).second) shared.turn_flag->mark_received();
    return;
  }
  const auto* error = present(member(info, "error"));
  if (*role != "assistant" || !error || is_abort(error)) return;
  auto text = error_text(*info);
  if (shared.turn_flag->record_error(text)) send(shared, rt::Error{std::move(text)});
}

void on_session_updated(const json::Value& properties, const OpenCodeReaderShared& shared) {
  const auto* title = string_at(&properties, "/info/title");
  if (!title) return;
  const auto trimmed = trim_white_space(*title);
  constexpr std::string_view placeholder = "New session - ";
  // A blank title or one that still starts with the placeholder is no real title and must not
  // replace the task's. Trimming comes first, so leading spaces do not hide the placeholder.
  if (trimmed.empty() || trimmed.starts_with(placeholder)) return;
  send(shared, rt::AutoTitleUpdated{std::string(trimmed)});
}

void on_delta(const json::Value& properties, const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state) {
  const auto* delta = non_empty_string_at(&properties, "delta");
  const auto* part = string_at(&properties, "partID");
  const auto* field = string_at(&properties, "field");
  if (!delta || !field) return;
  if (*field == "reasoning" || *field == "thinking") {
    // Remembered because a later delta of the same part may name its field "text"; the lookup
    // below then still sends it as reasoning.
    if (part) state.reasoning_parts.insert(*part);
    send(shared, state, rt::ReasoningDelta{*delta});
  } else if (*field == "text") {
    if (part && state.reasoning_parts.contains(*part)) send(shared, state, rt::ReasoningDelta{*delta});
    else send(shared, state, rt::TextDelta{*delta});
  }
}

void on_part(const json::Value& properties, const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state) {
  const auto* part = member(&properties, "part");
  const auto* type = string_at(part, "type");
  if (const auto* id = string_at(part, "id")) {
    if (type && (*type == "thinking" || *type == "reasoning")) {
      state.reasoning_parts.insert(*id);
      return;
    }
    // An update with another type, or with none, takes the mark away: if "p1" was reasoning and is
    // now "text", its next "text" delta goes out as answer text.
    state.reasoning_parts.erase(*id);
  }
  if (!type || *type != "tool") return;

  const auto* tool_text = string_at(part, "tool");
  const std::string tool = tool_text ? *tool_text : messages::translate_text("activity.tool");
  const auto* call_value = member(part, "callID");
  // The part's own id stands in only when "callID" is missing. If the value found is not a string,
  // call_id stays empty and the call is reported without being tracked.
  if (!call_value) call_value = member(part, "id");
  std::optional<std::string> call_id;
  if (call_value && call_value->is_string()) call_id = call_value->as_string();
  const auto* input = member_at(part, "/state/input");
  const auto* status = string_at(part, "/state/status");
  const bool finished = status && (*status == "completed" || *status == "error");

  std::optional<std::pair<protocol::ActivityKind, std::string>> entry;
  if (call_id) {
    if (auto found = state.open_tool_calls.find(*call_id); found != state.open_tool_calls.end()) {
      // Copied before the erase below, which destroys the stored pair that the kind and title are
      // still needed from.
      entry = found->second;
      if (finished) state.open_tool_calls.erase(found);
    }
  }
  // The kind of the first sighting holds until the call finishes, even if a later update names
  // another tool.
  const auto kind = entry ? entry->first : protocol::classify_tool_name(tool);
  auto title = find_tool_call_title(input);
  // A title found in the input wins, then the last one known, then the tool's name. If a running
  // update gave "ls" and the completed one has no title in its input, the activity still reads
  // "ls".
  if (!title) title = entry ? entry->second : tool;
  // Each unfinished update stores its title for the next one. A call first seen already finished
  // is never stored, so nothing is left behind for it.
  if (call_id && !finished) state.open_tool_calls.insert_or_assign(*call_id, std::pair{kind, *title});

  const auto* error = present(member_at(part, "/state/error"));
  // Failed and finished are separate: an error beside the status "running" gives a failed activity
  // whose call stays open.
  const bool failed = (status && *status == "error") || error;
  const auto* result = error ? error : present(member_at(part, "/state/output"));
  send(shared, state, rt::RichActivity{tool_result_to_activity(call_id, kind, std::move(*title), input, result,
                                                          member(part, "state"), failed, finished)});
}

void on_permission_replied(const json::Value& properties, const OpenCodeReaderShared& shared) {
  const auto* id_value = member(&properties, "requestID");
  if (!id_value) id_value = member(&properties, "id");
  if (!id_value || !id_value->is_string()) return;
  std::lock_guard lock(shared.permission_state->mutex);
  shared.permission_state->pending.erase(id_value->as_string());
  // Recorded even if the id was not pending, so the answer is known whichever order the request
  // and reply are handled in.
  shared.permission_state->answered.insert(id_value->as_string());
}

void on_question(const json::Value& properties, const OpenCodeReaderShared& shared) {
  const auto* id = string_at(&properties, "id");
  const auto* questions = member(&properties, "questions");
  if (!id || !questions || !questions->is_array()) return;
  std::vector<protocol::UserInputQuestion> read;
  // The loop does not change position itself and ends only when read_opencode_question returns
  // nothing, so moving on is left to that call.
  std::size_t position = 0;
  while (auto question = read_opencode_question(questions->as_array(), position)) read.push_back(std::move(*question));
  if (!read.empty()) send(shared, rt::UserInputRequested{*id, std::move(read)});
}

}  // namespace

void translate_opencode_event(const json::Value& event, const OpenCodeReaderShared& shared,
                              OpenCodeTranslatorState& state) {
  const auto* type_text = string_at(&event, "type");
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view{};
  // Static, because the handlers take a reference and an event without "properties" needs an
  // object that outlives this expression.
  static const json::Value null_value;
  const auto* properties_found = member(&event, "properties");
  const json::Value& properties = properties_found ? *properties_found : null_value;

  if (type == "message.part.delta") {
    on_delta(properties, shared, state);
    return;
  }
  if (type == "message.part.updated") {
    on_part(properties, shared, state);
    return;
  }
  // Any other event goes out at once, after what was collected: it may go
  // with a change of the turn that other threads act on.
  flush_opencode_events(shared, state);
  // The exact test for "permission.replied" must come before the "permission." prefix test, which
  // would otherwise take a reply for a request. A missing or unknown type has flushed by now and
  // does nothing more.
  if (type == "session.idle") on_idle(shared, state);
  else if (type == "session.error") on_error(properties, shared);
  else if (type == "session.updated") on_session_updated(properties, shared);
  else if (type == "session.status") on_status(properties, shared);
  else if (type == "message.updated") on_message(properties, shared, state);
  else if (type == "permission.replied") on_permission_replied(properties, shared);
  else if (type.starts_with("permission."))
    read_opencode_permission_request(properties, shared.events, shared.commands, shared.auto_approve,
                                     *shared.permission_state);
  else if (type == "question.asked") on_question(properties, shared);
}

void flush_opencode_events(const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state) {
  if (state.collected.empty()) return;
  (void)shared.events.send_batch(state.collected);
  // Cleared whatever the send returned, so a batch is never handed on twice.
  state.collected.clear();
}

}  // namespace orvo::providers::opencode
