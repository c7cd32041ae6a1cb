/*
 * Turns Claude Code's lines about background tasks into background work updates. Task events
 * record a task's kind, description and originating tool call in ClaudeReaderState, and the live
 * list and the sub-agent output use those records to address the same item, whose key is kind plus
 * task id. Output streamed from a sub-agent is noted too, so that its closing summary is not added
 * on top. Answers to stop requests are matched through a map shared with the driver, under its
 * mutex.
 */
#include <utility>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "providers/claude/activity.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::providers::claude {

namespace rt = protocol::runtime_event;
using protocol::BackgroundWorkKind;
using protocol::BackgroundWorkStatus;

namespace {

const std::string* task_id_of(const json::Value& value) {
  return as_string(first_present(&value, {"task_id", "taskId", "/task/id"}));
}

// The process case leaves the switch for the final return, which also covers a value outside the
// enumeration.
std::string kind_title(BackgroundWorkKind kind) {
  switch (kind) {
    case BackgroundWorkKind::monitor: return messages::translate_text("background.monitor");
    case BackgroundWorkKind::subagent: return messages::translate_text("background.subagent");
    case BackgroundWorkKind::process: break;
  }
  return messages::translate_text("background.process");
}

// Compares without regard to ASCII case, so "Completed" is completed. A missing, non-string, empty
// or unfamiliar status counts as running: "paused" gives running.
BackgroundWorkStatus read_status(const json::Value* value) {
  const auto* text = as_string(value);
  if (!text || text->empty()) return BackgroundWorkStatus::running;
  const auto word = to_ascii_lower(*text);
  if (word == "pending" || word == "starting") return BackgroundWorkStatus::starting;
  if (word == "success" || word == "complete" || word == "completed" || word == "succeeded")
    return BackgroundWorkStatus::completed;
  if (word == "error" || word == "failed" || word == "errored") return BackgroundWorkStatus::failed;
  if (word == "killed" || word == "stopped" || word == "canceled" || word == "cancelled" || word == "interrupted")
    return BackgroundWorkStatus::stopped;
  return BackgroundWorkStatus::running;
}

// Completed, failed and stopped work offers no stop.
bool can_stop(BackgroundWorkStatus status) {
  return status == BackgroundWorkStatus::starting || status == BackgroundWorkStatus::running ||
         status == BackgroundWorkStatus::monitoring;
}

// A live monitor is shown as monitoring instead of running, the same rule handle_claude_task_event
// applies to its status.
BackgroundWorkStatus live_status(BackgroundWorkKind kind) {
  return kind == BackgroundWorkKind::monitor ? BackgroundWorkStatus::monitoring : BackgroundWorkStatus::running;
}

std::optional<std::string> trimmed_non_blank(const json::Value* value) {
  const auto* text = as_string(value);
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void send(const ClaudeReaderContext& context, protocol::BackgroundWorkUpdate update) {
  send_claude_event(context, rt::BackgroundWork{std::move(update)});
}

}  // namespace

// Gives the first line that is not blank, trimmed: "\n  \r\n  Building\nmore" gives "Building".
// Text with no such line gives nothing.
std::optional<std::string> first_line_excerpt(std::string_view text) {
  constexpr std::size_t limit = 160;
  while (true) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) {
      // The limit counts characters, not bytes, so the cut does not split a multi-byte one. A line
      // of 200 characters becomes its first 160 and an ellipsis.
      if (utf8_char_count(line) <= limit) return std::string(line);
      return std::string(line.substr(0, utf8_prefix_bytes(line, limit))) + "\u2026";
    }
    // No newline was found, so the line just checked was the last one.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

// The recorded kind comes first because later events may lack the type members, and a changed kind
// would change the item's key. A start with task_type "local_agent" is recorded as subagent, and
// an update carrying just the id then stays subagent.
BackgroundWorkKind classify_claude_task_kind(const json::Value& value, const ClaudeReaderState& state) {
  if (const auto* id = task_id_of(value)) {
    if (auto found = state.task_kinds.find(*id); found != state.task_kinds.end()) return found->second;
  }
  std::string type;
  if (const auto* text =
          as_string(first_present(&value, {"task_type", "taskType", "subagent_type", "subagentType", "agentType"})))
    type = to_ascii_lower(*text);
  if (type == "monitor") return BackgroundWorkKind::monitor;
  // These words match anywhere in the type, but "remote" must be the whole of it: "remote_shell"
  // falls through to the checks below.
  if (type.find("agent") != std::string::npos || type.find("teammate") != std::string::npos ||
      type.find("workflow") != std::string::npos || type == "remote")
    return BackgroundWorkKind::subagent;
  // Works while the tool call still waits for its result, since the lookup goes through the
  // pending calls. After that the recorded kind has to answer.
  if (const auto* tool = as_string(first_present(&value, {"tool_use_id", "toolUseId"}))) {
    if (auto call = state.pending_tool_calls.find(*tool);
        call != state.pending_tool_calls.end() && equals_ignore_ascii_case(call->second.name, "monitor"))
      return BackgroundWorkKind::monitor;
  }
  return BackgroundWorkKind::process;
}

// Builds the update from the line and the state as it was before this event, then records what the
// event taught. A line without a task id is dropped.
void handle_claude_task_event(const json::Value& line, std::string_view subtype, const ClaudeReaderContext& context,
                              ClaudeReaderState& state) {
  const auto* id_text = task_id_of(line);
  if (!id_text) return;
  const std::string id = *id_text;
  const bool started = subtype == "task_started";
  const auto kind = classify_claude_task_kind(line, state);
  const auto* description = as_string(
      first_present(&line, {"description", "subject", "workflow_name", "workflowName", "/task/description"}));

  protocol::BackgroundWorkItem item;
  item.key = {kind, id};
  // A start gets a title in any case, falling back to the kind's name. Later events set one only
  // from a patched description and otherwise leave the title unset.
  if (started)
    item.title = description && !description->empty() ? *description : kind_title(kind);
  else if (const auto* patch = non_empty_string_at(&line, "/patch/description"))
    item.title = *patch;
  item.status = read_status(first_present(&line, {"status", "/task/status", "/patch/status"}));
  // read_status does not know the kind, so the monitor's own status is put in here. Starting and
  // the finished statuses stay as read.
  if (kind == BackgroundWorkKind::monitor && item.status == BackgroundWorkStatus::running)
    item.status = BackgroundWorkStatus::monitoring;
  item.started_at_ms = unix_millis();
  item.control_id = id;
  item.can_stop = can_stop(item.status);
  item.background = is_true(first_present(&line, {"is_backgrounded", "isBackgrounded"}));
  if (const auto* origin = as_string(first_present(&line, {"tool_use_id", "toolUseId"})))
    item.origin_activity_id = *origin;
  if (const auto* role =
          as_string(first_present(&line, {"subagent_type", "subagentType", "agentType", "task_type", "taskType"})))
    item.role = *role;
  if (const auto* model = string_at(&line, "model")) item.model = *model;

  item.command = trimmed_non_blank(first_present(&line, {"prompt", "command", "/task/command"}));
  // A blank prompt or command counts as missing, and the command of the originating tool call
  // takes its place if that call is still pending.
  if (!item.command && item.origin_activity_id) {
    if (auto call = state.pending_tool_calls.find(*item.origin_activity_id); call != state.pending_tool_calls.end())
      item.command = call->second.command;
  }
  const bool notification = subtype == "task_notification";
  // The closing summary serves as output only for a sub-agent whose output was not streamed;
  // otherwise it would come on top of what forward_claude_subagent_output already sent.
  if (notification && kind == BackgroundWorkKind::subagent && !state.streamed_subagent_tasks.contains(id))
    item.output = trimmed_non_blank(member(&line, "summary"));

  // The description repeats on every update; once it is known the status
  // says more.
  const auto* status_chain = as_string(
      first_present(&line, {"last_tool_name", "lastToolName", "error", "/patch/error", "output_file", "outputFile"}));
  // Picks the text for the detail line. After a start described as "Run tests", an update
  // repeating "Run tests" with last_tool_name "Bash" shows "Bash", while one described as "Fix
  // tests" shows "Fix tests". A summary beats both, except on a notification. With no source the
  // detail stays unset.
  const std::string* source = nullptr;
  const auto* summary = non_empty_string_at(&line, "summary");
  if (!notification && summary) {
    source = summary;
  } else if (started || !description || description->empty()) {
    source = status_chain;
  } else if (auto known = state.task_descriptions.find(id);
             known != state.task_descriptions.end() && known->second == *description) {
    source = status_chain;
  } else {
    source = description;
  }
  if (source) item.detail = first_line_excerpt(*source);
  item.duration_ms = count_of(first_present(&line, {"/usage/duration_ms", "duration_ms"}));
  item.updated_at_ms = unix_millis();

  // The records are written last because the comparison above needs the description known before
  // this event.
  state.task_kinds.insert_or_assign(id, kind);
  // This link lets forward_claude_subagent_output find the task, as sub-agent messages name the
  // tool call and not the task.
  if (started && item.origin_activity_id) state.task_origins.insert_or_assign(*item.origin_activity_id, id);
  // A start stores its own description, a later event only a patched one. A plain description that
  // differs therefore keeps counting as new.
  if (const auto* remembered = non_empty_string_at(&line, started ? "description" : "/patch/description"))
    state.task_descriptions.insert_or_assign(id, *remembered);
  send(context, std::move(item));
}

// An element may be a bare id or an object. A bare id whose kind was never recorded is skipped,
// because the key needs a kind; an object can still be classified by its members.
std::optional<protocol::BackgroundWorkItem> read_live_background_task(const json::Value& element,
                                                                      const ClaudeReaderState& state) {
  const std::string* id = element.is_string() ? &element.as_string() : task_id_of(element);
  if (!id) return std::nullopt;
  BackgroundWorkKind kind;
  if (auto found = state.task_kinds.find(*id); found != state.task_kinds.end())
    kind = found->second;
  else if (element.is_object())
    kind = classify_claude_task_kind(element, state);
  else
    return std::nullopt;
  protocol::BackgroundWorkItem item;
  item.key = {kind, *id};
  item.title = kind_title(kind);
  // The list carries live tasks, so the status follows from the kind and a stop is offered without
  // reading a status member.
  item.status = live_status(kind);
  item.background = true;
  item.can_stop = true;
  item.control_id = *id;
  item.started_at_ms = unix_millis();
  item.updated_at_ms = item.started_at_ms;
  return item;
}

// The update is sent even when it holds no items, as an empty list also tells which tasks are
// live.
void handle_claude_task_list(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  protocol::background_work::ReconcileLive live;
  if (const auto* list = first_present(&line, {"background_tasks", "backgroundTasks", "tasks"});
      list && list->is_array()) {
    for (const auto& element : list->as_array())
      if (auto item = read_live_background_task(element, state)) live.items.push_back(std::move(*item));
  }
  send(context, std::move(live));
}

// Matches the answer to a stop request by its id and reports either a failed stop or stopped work.
void handle_claude_stop_response(const json::Value& line, const ClaudeReaderContext& context) {
  const auto* request_id = as_string(first_present(&line, {"/response/request_id", "request_id"}));
  if (!request_id) return;
  std::optional<protocol::BackgroundWorkKey> key;
  {
    // The lock covers just the lookup and removal; sending happens after it is released. Taking
    // the entry out means a second answer with the same id finds nothing and is ignored.
    std::lock_guard lock(context.shared->stop_mutex);
    if (auto found = context.shared->pending_stop_requests.find(*request_id);
        found != context.shared->pending_stop_requests.end()) {
      key = std::move(found->second);
      context.shared->pending_stop_requests.erase(found);
    }
  }
  // Answers to our other requests, and our permission answers echoed back.
  if (!key) return;
  // The status word may sit in a nested object or be the response itself, as a plain string.
  const auto* state_word =
      as_string(first_present(&line, {"/response/response/status", "/response/status", "/response/response"}));
  const auto* subtype = string_at(&line, "/response/subtype");
  // A reply can succeed as a request and still report a failed stop: subtype "success" with status
  // "not_running" ends here.
  if ((subtype && *subtype == "error") || (state_word && (*state_word == "not_running" || *state_word == "not_found"))) {
    const auto* message = as_string(first_present(&line, {"/response/error", "/response/response/message"}));
    send(context, protocol::background_work::StopFailed{
                      std::move(*key), message ? *message : messages::translate_text("background.stop_not_running")});
    return;
  }
  // Any other answer counts as stopped. The title stays unset, since the answer is matched to the
  // work by its key alone.
  protocol::BackgroundWorkItem item;
  item.key = std::move(*key);
  item.started_at_ms = unix_millis();
  item.updated_at_ms = item.started_at_ms;
  item.background = true;
  item.status = BackgroundWorkStatus::stopped;
  send(context, std::move(item));
}

// Renders a sub-agent's message as plain text for its task. Text blocks end with a blank line and
// tool calls take one line, so "Looking" followed by a Bash call with the detail "ls" gives
// "Looking", an empty line and "› Bash · ls". Messages whose tool call is not linked to a task are
// dropped.
void forward_claude_subagent_output(std::string_view parent_tool_use_id, const json::Value& line,
                                    const ClaudeReaderContext& context, ClaudeReaderState& state) {
  auto origin = state.task_origins.find(parent_tool_use_id);
  if (origin == state.task_origins.end()) return;
  const auto& task_id = origin->second;
  std::string output;
  if (const auto* content = member_at(&line, "/message/content"); content && content->is_array()) {
    for (const auto& block : content->as_array()) {
      const auto* type = string_at(&block, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const auto* text = string_at(&block, "text")) {
          const auto trimmed = trim_white_space(*text);
          if (!trimmed.empty()) output.append(trimmed).append("\n\n");
        }
      } else if (*type == "tool_use") {
        const auto* name = string_at(&block, "name");
        const auto* input = member(&block, "input");
        std::optional<std::string> detail = find_tool_call_title(input);
        if (!detail && input && input->is_object()) {
          const std::string* source = nullptr;
          // The order sets the preference: with both "command" and "description" present the
          // command is shown. The first string found ends the search even if it is blank, and then
          // no detail is added.
          for (auto key : {"command", "file_path", "path", "pattern", "query", "url", "description"})
            if ((source = string_at(input, key))) break;
          if (source) detail = first_line_excerpt(*source);
        }
        output.append("\u203a ").append(name ? *name : std::string("tool"));
        if (detail) output.append(" \u00b7 ").append(*detail);
        output.append("\n");
      }
    }
  }
  // Leaves before the task is marked as streamed, so a sub-agent that produced no visible output
  // can still show its closing summary.
  if (output.empty()) return;
  auto kind = state.task_kinds.find(task_id);
  // The recorded kind keeps this key equal to the one in the task's own events.
  protocol::BackgroundWorkKey key{kind != state.task_kinds.end() ? kind->second : BackgroundWorkKind::subagent,
                                  task_id};
  state.streamed_subagent_tasks.insert(task_id);
  send(context, protocol::background_work::OutputDelta{std::move(key), std::move(output)});
}

}  // namespace orvo::providers::claude
