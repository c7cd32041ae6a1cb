/*
 * Translates Amp's stream-JSON output into runtime events, one line at a time. read_amp_stream
 * parses a line, read_amp_message picks a reader by its type, and the events gather in a batch
 * that is handed on to the channel. AmpReaderState carries what later lines need: the thread id
 * for the title lookup, and the open tool calls that link a result to its call. The turn flag in
 * AmpShared decides whether this thread may report a turn's end.
 */
#include "providers/amp/reader.hpp"

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/amp/titles.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/common/provider_text.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::amp {

namespace rt = protocol::runtime_event;

namespace {

void send(const AmpReaderContext& context, protocol::RuntimeEvent event) {
  send_or_collect(context.events, context.batch, std::move(event));
}

// The events read so far reach the channel now: before the writer, which
// starts the next turn once this one ended, or a title thread sends its own.
void hand_on_events(const AmpReaderContext& context) {
  if (context.batch) (void)context.batch->send_to(context.events);
}

const json::Array* content_blocks(const json::Value& line) {
  // Null also for plain string content, which the callers then skip.
  const auto* content = member_at(&line, "/message/content");
  return content && content->is_array() ? &content->as_array() : nullptr;
}

void read_system(const json::Value& line, const AmpReaderContext& context, AmpReaderState& state) {
  const auto* subtype = string_at(&line, "subtype");
  if (subtype && *subtype == "init") {
    // Every init announces the thread, also an unchanged one.
    if (const auto* id = string_at(&line, "session_id")) {
      state.thread_id = *id;
      // This cursor has no fork context, unlike the one launch_amp may announce for a continued
      // thread.
      send(context, rt::Connected{protocol::AmpResumeCursor{*id, std::nullopt}});
    }
    return;
  }
  if (const auto* error = string_at(&line, "error")) send(context, rt::Error{*error});
}

void read_result(const json::Value& line, const AmpReaderContext& context) {
  // Only an error is reported; Amp marks the end of a turn elsewhere, and a
  // failed result must not end the turn twice.
  if (!is_true(member(&line, "is_error"))) return;
  const auto* error = string_at(&line, "error");
  send(context, rt::Error{error ? *error : std::string("Amp reported an error")});
}

void record_tool_call(const json::Value& block, const AmpReaderContext& context, AmpReaderState& state) {
  std::optional<std::string> id;
  if (const auto* text = string_at(&block, "id")) id = *text;
  const auto* name_text = string_at(&block, "name");
  const std::string name = name_text ? *name_text : messages::translate_text("activity.tool");
  const auto kind = protocol::classify_tool_name(name);
  const auto* input = member(&block, "input");
  auto found = find_tool_call_title(input);
  std::string title = found ? std::move(*found) : name;
  // Kept because a result refers to its call by id. `title` is copied here, before the send below
  // moves it; a repeated id takes the newer kind and title. A call without an id is shown but
  // cannot be matched later.
  if (id) state.pending_tool_calls.insert_or_assign(*id, std::pair{kind, title});
  send(context, rt::RichActivity{tool_result_to_activity(id, kind, std::move(title), input, nullptr, nullptr, false,
                                                         false)});
}

void finish_tool_call(const json::Value& block, const AmpReaderContext& context, AmpReaderState& state) {
  std::optional<std::string> id;
  auto kind = protocol::ActivityKind::tool;
  // A fixed word, not a translation: the call it would name is unknown.
  std::string title = "Tool";
  if (const auto* text = string_at(&block, "tool_use_id")) {
    id = *text;
    // The entry is used up: a call `a` titled `Bash` gives its result the same kind and title, and
    // a second result for `a` falls back to `Tool`.
    if (auto found = state.pending_tool_calls.find(*text); found != state.pending_tool_calls.end()) {
      kind = found->second.first;
      title = std::move(found->second.second);
      state.pending_tool_calls.erase(found);
    }
  }
  const auto* failed = member(&block, "is_error");
  const auto* content = member(&block, "content");
  send(context, rt::RichActivity{tool_result_to_activity(id, kind, std::move(title), nullptr, content, content,
                                                         is_true(failed), true)});
}

void start_title_lookup(const AmpReaderContext& context, const AmpReaderState& state) {
  // Checked before the state is claimed, so a turn without a known thread does not block later
  // lookups.
  if (!state.thread_id) return;
  auto& title_state = context.shared->title_state;
  std::uint8_t idle = 0;
  // Moves 0 to 1 in one step, so a lookup that is running or has found its title keeps another
  // from starting.
  if (!title_state.compare_exchange_strong(idle, 1)) return;
  AmpTitleRequest request{context.events, context.binary, context.cwd, *state.thread_id,
                          context.timings.title_delays, context.timings.list_limit, context.shared};
  auto started = spawn_thread("orvo-amp-title", [request = std::move(request)]() mutable {
    read_amp_title(std::move(request));
  });
  // Back to 0, so the next finished turn can try again.
  if (!started) title_state.store(0);
}

void read_assistant(const json::Value& line, const AmpReaderContext& context, AmpReaderState& state) {
  // A sub-agent's usage is not the conversation's context.
  if (const auto* parent = member(&line, "parent_tool_use_id"); !parent || parent->is_null()) {
    if (const auto* usage = member_at(&line, "/message/usage")) {
      if (auto total = read_stream_token_usage(*usage)) send(context, rt::UsageUpdated{*total, std::nullopt});
    }
  }
  if (const auto* blocks = content_blocks(line)) {
    // Sent in block order, so text, reasoning and tool calls keep their sequence; other types are
    // passed over.
    for (const auto& block : *blocks) {
      const auto* type = string_at(&block, "type");
      if (!type) continue;
      if (*type == "text") {
        if (const auto* text = non_empty_string_at(&block, "text")) send(context, rt::TextDelta{*text});
      } else if (*type == "thinking") {
        if (const auto* text = non_empty_string_at(&block, "thinking")) send(context, rt::ReasoningDelta{*text});
      } else if (*type == "tool_use") {
        record_tool_call(block, context, state);
      }
    }
  }
  const auto* stop = string_at(&line, "/message/stop_reason");
  // Other stop reasons, such as `tool_use`, leave the turn running.
  if (!stop || *stop != "end_turn") return;
  // This turn's events must leave the batch before the flag is cleared, since a cleared flag lets
  // other threads see the turn as over.
  hand_on_events(context);
  // False when the turn was already ended elsewhere or none was running; then no second end is
  // sent and no title lookup starts.
  if (!context.shared->take_turn()) return;
  send(context, rt::TurnFinished{true, std::nullopt});
  hand_on_events(context);
  start_title_lookup(context, state);
}

void read_user(const json::Value& line, const AmpReaderContext& context, AmpReaderState& state) {
  // Tool results are what matters in user lines; their text blocks send nothing.
  const auto* blocks = content_blocks(line);
  if (!blocks) return;
  for (const auto& block : *blocks)
    if (const auto* type = string_at(&block, "type"); type && *type == "tool_result")
      finish_tool_call(block, context, state);
}

}  // namespace

void read_amp_message(const json::Value& line, const AmpReaderContext& context, AmpReaderState& state) {
  const auto* type = string_at(&line, "type");
  if (!type) return;
  if (*type == "assistant") read_assistant(line, context, state);
  else if (*type == "user") read_user(line, context, state);
  else if (*type == "system") read_system(line, context, state);
  else if (*type == "result") read_result(line, context);
}

void read_amp_stream(AmpReaderContext context, std::optional<std::string> thread_id, platform::UniqueFd output) {
  // A continued thread's id is known from the start, so a title lookup need not wait for an init
  // line.
  AmpReaderState state{std::move(thread_id), {}};
  ReadBatch<protocol::RuntimeEvent> batch;
  context.batch = &batch;
  for_each_pipe_line(
      output.get(), std::string::npos,
      [&](std::string_view line) {
        if (is_blank(line)) return;
        // A line that is not JSON is skipped and the stream goes on.
        if (auto value = json::parse(line)) read_amp_message(*value, context, state);
      },
      nullptr, [&] { hand_on_events(context); });
  context.batch = nullptr;
}

}  // namespace orvo::providers::amp
