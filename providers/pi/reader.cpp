/*
 * Turns an agent's output, one JSON line at a time, into runtime events and answers for waiting
 * calls. Each line is parsed, joined with earlier chunks if it is part of a larger frame, and then
 * either delivered as a response or translated as an event. The turn state carries what later
 * events depend on: whether a turn is open, what was already streamed, what failed. Events are
 * collected in a batch while the thread reads, and the batch is handed on before a response is
 * delivered or the turn ledger is told anything, which keeps the order other threads see.
 */
#include "providers/pi/reader.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::pi {

namespace rt = protocol::runtime_event;

namespace {

void send(const PiReaderContext& context, protocol::RuntimeEvent event) {
  send_or_collect(context.events, context.batch, std::move(event));
}

// Before the driver thread hears of something: the events read so far
// reach the channel ahead of whatever it sends in turn.
void hand_on_events(const PiReaderContext& context) {
  if (context.batch) (void)context.batch->send_to(context.events);
}

std::string provider_message(PiVariant variant, std::string_view key, std::string_view error = {}) {
  return messages::message_text(key, {{"provider", variant.display_name()}, {"error", error}});
}

// A non-negative integer that fits 64 bits; anything else counts as absent.
std::optional<std::uint64_t> whole_count(const json::Value* value) {
  if (value && value->is_u64()) return value->as_u64();
  return std::nullopt;
}

// With `approves` set, Pi's agent_end is passed over and agent_settled ends the turn. Without it
// either one does; should both come, the second finds no open turn and sends nothing.
bool ends_turn(PiVariant variant, std::string_view type) {
  if (variant.oh_my_pi) return type == "agent_end";
  if (type == "agent_settled") return true;
  // A Pi that cannot say when it has settled ends each run with agent_end.
  return !variant.approves && type == "agent_end";
}

// Matching ignores ASCII case, so "Bash" gets the title of "bash"; an unlisted name is returned in
// its own spelling.
std::string tool_title(std::string_view name) {
  const auto lower = to_ascii_lower(name);
  static constexpr std::pair<std::string_view, std::string_view> titles[] = {
      {"read", "activity.read_file"},    {"write", "activity.write_file"}, {"edit", "activity.edit_file"},
      {"bash", "activity.run_command"},  {"grep", "activity.search_files"}, {"find", "activity.find_files"},
      {"ls", "activity.list_files"},
  };
  for (const auto& [tool, key] : titles)
    if (lower == tool) return messages::translate_text(key);
  return std::string(name);
}

enum class ToolPhase { start, update, end };

// The activity's kind and title are settled at the start and remembered under the call id, so that
// updates and the end show the same ones even if they carry no name. An event without an id is
// described from itself alone.
void translate_tool(const json::Value& event, ToolPhase phase, const PiReaderContext& context, PiTurnState& turn) {
  std::optional<std::string> call_id;
  if (const auto* id = string_at(&event, "toolCallId")) call_id = *id;
  const auto* name = string_at(&event, "toolName");

  PiTurnState::Tool tool;
  auto known = call_id ? turn.tool_calls.find(*call_id) : turn.tool_calls.end();
  if (known != turn.tool_calls.end()) {
    tool = known->second;
  } else if (name) {
    tool = {protocol::classify_tool_name(*name), tool_title(*name)};
  } else {
    tool = {protocol::ActivityKind::tool, messages::translate_text("activity.tool")};
  }

  const json::Value* arguments = nullptr;
  const json::Value* result = nullptr;
  if (phase == ToolPhase::start) {
    arguments = member(&event, "args");
    // A title found in the arguments replaces the one made from the name, and must be set before
    // the entry is stored for the later phases.
    if (auto title = find_tool_call_title(arguments)) tool.title = std::move(*title);
    if (call_id) turn.tool_calls.insert_or_assign(*call_id, tool);
  } else {
    result = member(&event, phase == ToolPhase::update ? "partialResult" : "result");
  }
  const bool failed = is_true(member(&event, "isError"));
  auto item = tool_result_to_activity(call_id, tool.kind, tool.title, arguments, result, result, failed,
                                      phase == ToolPhase::end);
  send(context, rt::RichActivity{std::move(item)});
  if (phase == ToolPhase::end && call_id) turn.tool_calls.erase(*call_id);
}

void translate_update(const json::Value& event, const PiReaderContext& context, PiTurnState& turn) {
  const auto* update = member(&event, "assistantMessageEvent");
  const auto* type = string_at(update, "type");
  if (!type) return;
  if (*type == "text_delta") {
    // An empty delta must not set the flag: the full text in message_end would then be held back
    // as already shown.
    if (const auto* delta = non_empty_string_at(update, "delta")) {
      turn.text_streamed = true;
      send(context, rt::TextDelta{*delta});
    }
  } else if (*type == "thinking_delta") {
    if (const auto* delta = non_empty_string_at(update, "delta")) {
      turn.thinking_streamed = true;
      send(context, rt::ReasoningDelta{*delta});
    }
  } else if (*type == "error") {
    turn.turn_failed = true;
    turn.message_error_sent = true;
    send(context, rt::Error{extract_pi_error_text(context.variant, update)});
  }
}

bool is_assistant(const json::Value& event) {
  const auto* role = string_at(&event, "/message/role");
  return role && *role == "assistant";
}

// A user message Pi lists as a fork point: one with text.
bool is_user_text(const json::Value& event) {
  const auto* role = string_at(&event, "/message/role");
  if (!role || *role != "user") return false;
  const auto* content = member_at(&event, "/message/content");
  // Content is either plain text or an array of blocks. An array whose only text block is "" does
  // not count.
  if (const auto* text = as_string(content)) return !text->empty();
  if (!content || !content->is_array()) return false;
  return std::ranges::any_of(content->as_array(), [](const json::Value& block) {
    const auto* type = string_at(&block, "type");
    const auto* text = type && *type == "text" ? string_at(&block, "text") : nullptr;
    return text && !text->empty();
  });
}

}  // namespace

std::string extract_pi_error_text(PiVariant variant, const json::Value* value) {
  if (const auto* text = as_string(member(value, "error"))) return *text;
  if (const auto* text = as_string(member(value, "errorMessage"))) return *text;
  if (const auto* text = as_string(member(value, "reason"))) return *text;
  return provider_message(variant, "errors.provider_reported_error");
}

// A totalTokens of 0 counts as missing, so the parts are added instead: input 1200, output 300 and
// cacheRead 5000 give 6500. A part that is absent or not a whole count adds 0.
std::optional<std::uint64_t> read_pi_message_usage(const json::Value* message) {
  const auto* usage = member(message, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  if (auto total = whole_count(member(usage, "totalTokens")); total && *total != 0) return total;
  std::uint64_t sum = 0;
  for (auto key : {"input", "output", "cacheRead", "cacheWrite"}) {
    const auto part = whole_count(member(usage, key)).value_or(0);
    // The comparison comes before the addition because unsigned overflow would wrap to a small
    // number; the sum stays at the maximum instead.
    sum = part > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                  : sum + part;
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

void emit_unstreamed_pi_content(const json::Value* message, const PiReaderContext& context, PiTurnState& turn) {
  const auto* content = member(message, "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : content->as_array()) {
    const auto* type = string_at(&block, "type");
    if (!type) continue;
    // Each kind has its own flag, so a message whose text was streamed but whose thinking was not
    // still gets its thinking sent.
    if (*type == "text" && !turn.text_streamed) {
      if (const auto* text = non_empty_string_at(&block, "text")) {
        turn.text_streamed = true;
        send(context, rt::TextDelta{*text});
      }
    } else if (*type == "thinking" && !turn.thinking_streamed) {
      if (const auto* text = non_empty_string_at(&block, "thinking")) {
        turn.thinking_streamed = true;
        send(context, rt::ReasoningDelta{*text});
      }
    }
  }
}

void read_pi_stop_reason(const json::Value* message, const PiReaderContext& context, PiTurnState& turn) {
  const auto* reason = string_at(message, "stopReason");
  if (!reason) return;
  // An abort is kept apart from a failure and sends no error; the end of the turn treats it as
  // unsuccessful all the same.
  if (*reason == "aborted") {
    turn.turn_aborted = true;
    return;
  }
  // The published Pi reports a failed model request only here: no error
  // update comes before it.
  if (*reason != "error") return;
  turn.turn_failed = true;
  if (turn.message_error_sent) return;
  turn.message_error_sent = true;
  send(context, rt::Error{extract_pi_error_text(context.variant, message)});
}

void translate_pi_event(const json::Value& event, const PiReaderContext& context, PiTurnState& turn) {
  const auto* type_value = string_at(&event, "type");
  if (!type_value) return;
  const std::string_view type = *type_value;
  const auto variant = context.variant;

  if (type == (variant.oh_my_pi ? "session_info_update" : "session_info_changed")) {
    std::optional<std::string> title;
    if (const auto* text = string_at(&event, variant.oh_my_pi ? "title" : "name")) {
      const auto trimmed = trim_white_space(*text);
      if (!trimmed.empty()) title = std::string(trimmed);
    }
    // A title that is missing or blank after trimming still sends an update, with no title in it.
    send(context, rt::AutoTitleUpdated{std::move(title)});
  } else if (ends_turn(variant, type)) {
    // Only an explicit false keeps the turn open, with its state intact; a missing or non-boolean
    // member counts as terminal.
    if (const auto* terminal = member(&event, "isTerminal"); terminal && terminal->is_bool() && !terminal->as_bool())
      return;
    // An end without an open turn sends nothing, yet the state is reset below.
    if (turn.turn_active) {
      std::optional<std::string> summary;
      // A cancelled turn ends as other agents' cancelled turns do: failed,
      // without a reason.
      if (turn.turn_failed && !turn.turn_aborted) summary = provider_message(variant, "errors.provider_complete_turn");
      if (context.turns) {
        // The ledger hears of the end before TurnFinished is sent, and the events read before it
        // have been handed on by then.
        hand_on_events(context);
        context.turns->turn_ended();
      }
      send(context, rt::TurnFinished{!turn.turn_failed && !turn.turn_aborted, std::move(summary)});
      hand_on_events(context);
    }
    turn = PiTurnState{};
  } else if (type == "agent_start" || type == "turn_start") {
    // Either event may open the turn; those that follow within it are ignored, so agent_start and
    // then turn_start give one TurnStarted.
    if (turn.turn_active) return;
    turn.turn_active = true;
    turn.turn_failed = false;
    turn.turn_aborted = false;
    if (context.turns) {
      hand_on_events(context);
      context.turns->turn_started();
    }
    send(context, rt::TurnStarted{});
  } else if (type == "message_start") {
    if (!is_assistant(event)) return;
    // These flags belong to a single assistant message, whereas turn_failed outlives it: it lasts
    // until the turn ends, a new one starts or a retry succeeds.
    turn.text_streamed = false;
    turn.thinking_streamed = false;
    turn.message_error_sent = false;
  } else if (type == "message_update") {
    translate_update(event, context, turn);
  } else if (type == "message_end") {
    if (is_user_text(event)) {
      if (turn.turn_active && context.turns) {
        hand_on_events(context);
        context.turns->user_message();
      }
      return;
    }
    if (!is_assistant(event)) return;
    const auto* message = member(&event, "message");
    if (auto tokens = read_pi_message_usage(message)) send(context, rt::UsageUpdated{*tokens, std::nullopt});
    // Content goes out before the stop reason is read, so text that came with a failure precedes
    // its error.
    emit_unstreamed_pi_content(message, context, turn);
    read_pi_stop_reason(message, context, turn);
  } else if (type == "auto_retry_end") {
    if (is_true(member(&event, "success"))) {
      // The retry made good an earlier failed message, so the turn can still finish as successful;
      // an error already sent is not withdrawn.
      turn.turn_failed = false;
      return;
    }
    turn.turn_failed = true;
    const auto* final_error = string_at(&event, "finalError");
    send(context, rt::Error{final_error ? *final_error
                                               : std::string(variant.display_name()) +
                                                     " exhausted its automatic retries"});
  } else if (type == "extension_error") {
    send(context, rt::Error{extract_pi_error_text(variant, &event)});
  } else if (type == "extension_ui_request") {
    const auto* id = string_at(&event, "id");
    const auto* method = string_at(&event, "method");
    if (!id || !method) return;
    // Dialogs would wait for a person the daemon never asks. Answered here
    // and now: the command that asks may hold the driver's prompt call.
    if (*method == "input" || *method == "select" || *method == "editor" || *method == "confirm") {
      auto answer = rpc_command("extension_ui_response");
      answer.insert("id", json::Value(*id));
      answer.insert("cancelled", json::Value(true));
      // An input that is gone is the driver's to notice.
      if (context.input) (void)context.input->write_line(answer);
    }
  } else if (type == "tool_execution_start") {
    translate_tool(event, ToolPhase::start, context, turn);
  } else if (type == "tool_execution_update") {
    translate_tool(event, ToolPhase::update, context, turn);
  } else if (type == "tool_execution_end") {
    translate_tool(event, ToolPhase::end, context, turn);
  }
}

void read_pi_line(std::string_view line, const PiReaderContext& context, PiReaderState& state) {
  if (is_blank(line)) return;
  auto parsed = json::parse(line);
  if (!parsed) {
    send(context,
         rt::Error{provider_message(context.variant, "errors.provider_invalid_json", parsed.error().message())});
    return;
  }
  // A chunk that completes no frame yields nothing yet; otherwise the result is a fault or a whole
  // value, which then goes on like an unchunked line.
  auto message = reassemble_chunked_frame(state.chunks, std::move(*parsed));
  if (std::holds_alternative<ChunkAbsorbed>(message)) return;
  if (const auto* fault = std::get_if<ChunkFault>(&message)) {
    send(context,
         rt::Error{provider_message(context.variant, "errors.provider_transport_read", fault->message)});
    return;
  }
  const auto& value = std::get<json::Value>(message);
  const auto* type = string_at(&value, "type");
  if (!type) return;
  // A response answers a call and is never an event.
  if (*type == "response") {
    // The call may wake as soon as its answer is delivered, so the events of earlier lines must be
    // handed on first. `context.pending` has to be set here.
    hand_on_events(context);
    deliver_pi_response(*context.pending, context.variant, value);
    return;
  }
  translate_pi_event(value, context, state.turn);
}

void read_pi_events(PiReaderContext context, platform::UniqueFd output) {
  PiReaderState state;
  ReadBatch<protocol::RuntimeEvent> batch;
  context.batch = &batch;
  auto fault = read_pipe_lines(
      output.get(),
      [&](std::string_view line) {
        read_pi_line(line, context, state);
        return true;
      },
      [&] { hand_on_events(context); });
  // The batch is a local of this function; from here on events go straight to the channel.
  context.batch = nullptr;
  if (fault)
    send(context, rt::Error{provider_message(context.variant, "errors.provider_transport_read", *fault)});
  output.reset();
  // Comes last, so a read error is sent before the waiting calls fail.
  context.pending->fail_all(std::string(context.variant.display_name()) + " RPC process exited");
}

}  // namespace orvo::providers::pi
