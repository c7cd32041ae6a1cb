/*
 * Turns the lines Claude Code prints into runtime events and driver commands. run_claude_reader
 * keeps one ClaudeReaderState for the whole stream, parses line by line and lets
 * read_claude_stream pick a handler by the line's type. Deltas come before the full message that
 * repeats them, so flags in the state tell read_assistant what was already sent. Echoes of our
 * input are counted until a result line, where read_result settles the turn with the shared driver
 * state. While the reader runs, events and commands collect in a batch that hand_on passes to the
 * channels.
 */
#include "providers/claude/reader.hpp"

#include "providers/claude/activity.hpp"
#include "providers/claude/session_files.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/common/provider_text.hpp"
#include "providers/common/tool_results.hpp"
#include "json/text_reader.hpp"
#include "base/unicode.hpp"
#include "messages/permission_texts.hpp"

namespace orvo::providers::claude {

namespace rt = protocol::runtime_event;

namespace {

void send(const ClaudeReaderContext& context, protocol::RuntimeEvent event) {
  send_claude_event(context, std::move(event));
}

// What the read gave so far reaches the channels now: before the driver's
// writer, which starts the next turn once this one ended, sends its own.
void hand_on(const ClaudeReaderContext& context) {
  // Without a batch everything was already sent one by one, so nothing is left to hand on.
  // Collected events go out before collected commands, whatever their order within the read.
  if (!context.batch) return;
  (void)context.batch->events.send_to(context.events);
  (void)context.batch->commands.send_to(context.commands);
}

// Sub-agent lines leave before the flags are touched. A sub-agent's message_start would otherwise
// clear text_streamed between the top-level deltas and their full message, and that text would be
// sent twice.
void read_stream_event(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  if (string_at(&line, "parent_tool_use_id")) return;
  const auto* event = member(&line, "event");
  if (const auto* type = string_at(event, "type"); type && *type == "message_start") {
    state.text_streamed = false;
    state.thinking_streamed = false;
  }
  const auto* delta = member(event, "delta");
  const auto* delta_type = string_at(delta, "type");
  if (!delta_type) return;
  if (*delta_type == "text_delta") {
    // An empty delta does not set the flag, so a message that streamed nothing else still gets its
    // text from the full assistant line.
    if (const auto* text = non_empty_string_at(delta, "text")) {
      state.text_streamed = true;
      send(context, rt::TextDelta{*text});
    }
  } else if (*delta_type == "thinking_delta") {
    if (const auto* text = non_empty_string_at(delta, "thinking")) {
      state.thinking_streamed = true;
      send(context, rt::ReasoningDelta{*text});
    }
  }
}

// Handles the complete message that follows its deltas. The flags work per kind: after the text
// deltas "Hel" and "lo" the block "Hello" is skipped, while a thinking block of the same message
// is still sent whole if no thinking delta came.
void read_assistant(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  // Sub-agent messages are not the top-level turn's text.
  if (const auto* parent = string_at(&line, "parent_tool_use_id")) {
    forward_claude_subagent_output(*parent, line, context, state);
    return;
  }
  const auto* message = member(&line, "message");
  if (const auto* usage = member(message, "usage")) {
    // Kept for the result line, where result_context_window looks up this model's window.
    if (const auto* model = string_at(message, "model")) state.current_model = *model;
    if (auto total = read_stream_token_usage(*usage)) send(context, rt::UsageUpdated{*total, std::nullopt});
  }
  const auto* content = member(message, "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : content->as_array()) {
    const auto* type = string_at(&block, "type");
    if (!type) continue;
    if (*type == "thinking") {
      if (const auto* text = non_empty_string_at(&block, "thinking"); text && !state.thinking_streamed)
        send(context, rt::ReasoningDelta{*text});
    } else if (*type == "text") {
      if (const auto* text = non_empty_string_at(&block, "text"); text && !state.text_streamed)
        send(context, rt::TextDelta{*text});
    } else if (*type == "tool_use") {
      // Not held back by the streamed flags, because read_stream_event passes on text and thinking
      // deltas but no tool calls.
      record_claude_tool_call(block, context, state);
    }
  }
}

// How many written messages one echo stands for. Messages taken up
// together after a reply come back as one echo with a text block each; a
// message taken up alone, also an empty one, comes back by itself.
std::size_t echoed_messages(const json::Value& line) {
  // A string counts as one message even when empty. In an array the text blocks count and other
  // blocks do not: text, image, text gives 2.
  const auto* content = member_at(&line, "/message/content");
  if (!content) return 0;
  if (content->is_string()) return 1;
  if (!content->is_array()) return 0;
  std::size_t texts = 0;
  for (const auto& block : content->as_array())
    if (const auto* type = string_at(&block, "type"); type && *type == "text") ++texts;
  return texts;
}

// Sorts user lines into echoes of our own input, which are counted, and tool results, which finish
// pending calls. An echo returns early, so its blocks are not searched for tool results.
void read_user(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  if (string_at(&line, "parent_tool_use_id")) return;
  // The echo of our own input: Claude Code has taken those messages up, into
  // the running reply or as a turn of their own.
  if (is_true(member(&line, "isReplay"))) {
    // Adds up over several echoes until the next result: one of a single message and one of two
    // give 3.
    state.taken_up += echoed_messages(line);
    return;
  }
  const auto* content = member_at(&line, "/message/content");
  if (!content || !content->is_array()) return;
  for (const auto& block : content->as_array())
    if (const auto* type = string_at(&block, "type"); type && *type == "tool_result")
      finish_claude_tool_call(block, line, context, state);
}

void read_system(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  const auto* subtype = string_at(&line, "subtype");
  if (!subtype) return;
  if (*subtype == "task_started" || *subtype == "task_updated" || *subtype == "task_progress" ||
      *subtype == "task_notification") {
    handle_claude_task_event(line, *subtype, context, state);
    return;
  }
  if (*subtype == "background_tasks_changed") {
    handle_claude_task_list(line, context, state);
    return;
  }
  if (*subtype != "init") return;
  const auto* commands = member(&line, "slash_commands");
  if (!commands || !commands->is_array()) return;
  // Entries that are not strings are passed over, and a list left empty sends no event.
  rt::AvailableCommands list;
  for (const auto& entry : commands->as_array())
    if (entry.is_string()) list.commands.push_back({entry.as_string(), ""});
  if (!list.commands.empty()) send(context, std::move(list));
}

// The caller must have checked that model_usage is an object. With current model "a" at 200000 and
// another model at 1000000 the answer is 200000; if no entry matches "a", it is 1000000. A
// matching entry without a usable count gives nothing and does not fall back to the largest.
std::optional<std::uint64_t> result_context_window(const json::Value& model_usage,
                                                   const std::optional<std::string>& current_model) {
  const auto& members = model_usage.as_object();
  if (current_model) {
    for (const auto& [name, usage] : members) {
      const auto* canonical = string_at(&usage, "canonicalModel");
      if (name == *current_model || (canonical && *canonical == *current_model))
        return count_of(member(&usage, "contextWindow"));
    }
  }
  std::optional<std::uint64_t> largest;
  for (const auto& [name, usage] : members)
    if (auto window = count_of(member(&usage, "contextWindow")); window && (!largest || *window > *largest))
      largest = window;
  return largest;
}

void read_result(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  bool success = true;
  if (is_true(member(&line, "is_error"))) {
    success = false;
    // Claude Code marks these lines "success"; the text is still the
    // reason the turn failed, or the final answer after a refused tool.
    if (const auto* text = string_at(&line, "result")) send(context, rt::Error{*text});
  }
  if (const auto* model_usage = member(&line, "modelUsage"); model_usage && model_usage->is_object()) {
    if (auto window = result_context_window(*model_usage, state.current_model))
      send(context, rt::UsageUpdated{std::nullopt, *window});
  }
  // The turn goes on while a message written during it waits for its own
  // answer.
  hand_on(context);
  // Takes the count and sets it to zero in one step, so echoes read after this result belong to
  // the next one. With no finished turn returned, neither the title lookup nor TurnFinished
  // follows.
  const auto finished = context.shared->answer(std::exchange(state.taken_up, 0), success);
  if (!finished) return;
  // The transcript is read from disk here, once per finished turn. If it cannot be found or read,
  // title and resume cursor are left out and the turn still finishes below.
  if (auto info = read_claude_session_title(context.session_id)) {
    if (info->title && state.last_title != info->title) {
      // Remembered so that an unchanged title is not announced again after later turns.
      state.last_title = info->title;
      send(context, rt::AutoTitleUpdated{*info->title});
    }
    if (info->latest_message_uuid) {
      send(context, rt::Connected{protocol::ClaudeResumeCursor{context.session_id, *info->latest_message_uuid}});
    }
  }
  // Goes last, so the error, usage, title and cursor of this turn precede its end.
  send(context, rt::TurnFinished{*finished, std::nullopt});
  hand_on(context);
}

// Requests of other subtypes get no reply from here. The question handler sees the line first and
// returns true when it has dealt with it.
void read_control_request(const json::Value& line, const ClaudeReaderContext& context) {
  const auto* request = member(&line, "request");
  const auto* subtype = string_at(request, "subtype");
  if (!subtype || *subtype != "can_use_tool") return;
  // Questions have their own path; they are never allowed on their own.
  if (request_claude_user_answers(line, context)) return;
  request_claude_tool_permission(line, context);
}

}  // namespace

// The request id ties the later answer to this request, so a line without one is dropped.
void request_claude_tool_permission(const json::Value& line, const ClaudeReaderContext& context) {
  const auto* request_id = string_at(&line, "request_id");
  if (!request_id) return;
  if (context.auto_allow) {
    // The id "allow" is the one build_claude_permission_response turns into consent.
    send_claude_command(context, claude_command::Respond{*request_id, "allow"});
    return;
  }
  const auto* request = member(&line, "request");
  messages::ClaudePermissionFields fields;
  const auto* label = member(request, "display_name");
  // The tool name steps in when display_name is absent, not when it is present with another type;
  // then the tool field keeps its default.
  if (!label) label = member(request, "tool_name");
  if (label && label->is_string()) fields.tool = label->as_string();
  const auto title = find_tool_call_title(member(request, "input"));
  if (title) fields.title = *title;
  if (const auto* description = string_at(request, "description")) fields.description = *description;
  if (const auto* blocked = string_at(request, "blocked_path")) fields.blocked_path = *blocked;
  auto texts = messages::claude_permission_texts(fields);
  protocol::PermissionPrompt prompt{*request_id, std::move(texts.title), std::move(texts.detail), {}};
  for (auto& option : messages::claude_permission_options())
    prompt.options.push_back({std::string(option.id), std::move(option.label), option.allow});
  send(context, rt::Permission{std::move(prompt)});
}

void send_claude_event(const ClaudeReaderContext& context, protocol::RuntimeEvent event) {
  send_or_collect(context.events, context.batch ? &context.batch->events : nullptr, std::move(event));
}

void send_claude_command(const ClaudeReaderContext& context, ClaudeDriverCommand command) {
  send_or_collect(context.commands, context.batch ? &context.batch->commands : nullptr, std::move(command));
}

// A line with an unknown type is ignored.
void read_claude_stream(const json::Value& line, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  // The type may stand anywhere in the line; result lines carry it late.
  const auto* type = string_at(&line, "type");
  if (!type) return;
  if (*type == "stream_event") read_stream_event(line, context, state);
  else if (*type == "assistant") read_assistant(line, context, state);
  else if (*type == "user") read_user(line, context, state);
  else if (*type == "system") read_system(line, context, state);
  else if (*type == "result") read_result(line, context, state);
  else if (*type == "control_request") read_control_request(line, context);
  else if (*type == "control_response") handle_claude_stop_response(line, context);
}

// The context is a copy, so setting its batch pointer does not affect the caller's. Taking the
// descriptor by value ties its lifetime to this call.
void run_claude_reader(ClaudeReaderContext context, platform::UniqueFd output) {
  ClaudeReaderState state;
  ClaudeReadBatch batch;
  context.batch = &batch;
  for_each_pipe_line(
      output.get(), std::string::npos,
      [&](std::string_view line) {
        // Blank lines and lines that are not valid JSON are skipped without ending the read.
        if (trim_white_space(line).empty()) return;
        if (auto value = json::parse(line)) read_claude_stream(*value, context, state);
      },
      nullptr, [&] { hand_on(context); });
  // The batch is a local of this function, so the pointer is cleared before it goes away.
  context.batch = nullptr;
}

}  // namespace orvo::providers::claude
