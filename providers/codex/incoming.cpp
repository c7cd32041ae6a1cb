#include "providers/codex/incoming.hpp"

#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "messages/lookup.hpp"
#include "providers/codex/item_fields.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::codex {

namespace rt = protocol::runtime_event;

namespace {

void send(const CodexReaderContext& context, protocol::RuntimeEvent event) {
  (void)context.events.send(std::move(event));
}

std::optional<std::string> error_text(const json::Value& message) {
  if (const auto* text = string_at(&message, "/error/message")) return *text;
  return std::nullopt;
}

void on_turn_started(const json::Value* params, const CodexReaderContext& context, CodexTurnTextState& text) {
  reset_codex_turn_text(text);
  if (const auto* turn_id = string_at(params, "/turn/id")) {
    auto& shared = *context.shared;
    {
      std::lock_guard lock(shared.turn_mutex);
      shared.active_turn_id = *turn_id;
    }
    std::lock_guard lock(shared.turns_mutex);
    if (shared.completed_turns.empty() || shared.completed_turns.back() != *turn_id)
      shared.completed_turns.push_back(*turn_id);
  }
  send(context, rt::TurnStarted{});
}

void on_turn_completed(const json::Value* params, const CodexReaderContext& context, CodexTurnTextState& text) {
  // Text still held back for an unclosed citation is not shown.
  text.held_text.clear();
  {
    std::lock_guard lock(context.shared->turn_mutex);
    context.shared->active_turn_id.reset();
  }
  const auto* status = string_at(params, "/turn/status");
  const bool success = !status || *status == "completed";
  std::optional<std::string> summary;
  if (const auto* message = string_at(params, "/turn/error/message")) summary = *message;
  send(context, rt::TurnFinished{success, std::move(summary)});
}

void on_agent_message_delta(const json::Value* params, const CodexReaderContext& context,
                            CodexTurnTextState& text) {
  const auto* delta = string_at(params, "delta");
  if (!delta) return;
  auto shown = rewrite_codex_citations(text, *delta);
  if (!shown.empty()) send(context, rt::TextDelta{std::move(shown)});
}

std::optional<std::uint64_t> positive_count(const json::Value* value) {
  if (value && value->is_u64() && value->as_u64() > 0) return value->as_u64();
  return std::nullopt;
}

void on_token_usage(const json::Value* params, const CodexReaderContext& context) {
  const auto* usage = member(params, "tokenUsage");
  if (!usage || !usage->is_object()) return;
  const auto tokens = positive_count(member_at(usage, "/last/totalTokens"));
  const auto window = positive_count(member(usage, "modelContextWindow"));
  if (tokens || window) send(context, rt::UsageUpdated{tokens, window});
}

// True when the method is one this reader translates.
bool on_notification(std::string_view method, const json::Value* params, const CodexReaderContext& context,
                     CodexTurnTextState& text) {
  if (method == "turn/started") on_turn_started(params, context, text);
  else if (method == "turn/completed") on_turn_completed(params, context, text);
  else if (method == "item/agentMessage/delta") on_agent_message_delta(params, context, text);
  else if (method == "thread/tokenUsage/updated") on_token_usage(params, context);
  else if (method == "error") {
    if (const auto* message = string_at(params, "message")) send(context, rt::Error{*message});
  } else {
    return false;
  }
  return true;
}

void on_thread_open_answer(const json::Value& message, const CodexReaderContext& context) {
  const auto* thread_id = string_at(&message, "/result/thread/id");
  if (!thread_id) {
    if (auto error = error_text(message)) send(context, rt::Error{std::move(*error)});
    return;
  }
  auto& shared = *context.shared;
  {
    std::lock_guard lock(shared.thread_id_mutex);
    shared.thread_id = *thread_id;
  }
  {
    auto turns = next_item_id({member_at(&message, "/result/thread/turns")});
    std::lock_guard lock(shared.turns_mutex);
    shared.completed_turns = std::move(turns);
  }
  if (const auto* name = string_at(&message, "/result/thread/name"); name && !is_blank(*name))
    send(context, rt::AutoTitleUpdated{*name});
  send(context, rt::Connected{protocol::CodexResumeCursor{*thread_id}});
  // A resumed thread may carry a goal.
  (void)context.commands.send(codex_command::Goal{protocol::RefreshGoal{}});
}

bool on_steer_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& shared = *context.shared;
  // Held while the event goes out, so the writer's own rejection of the
  // same entry cannot overtake it.
  std::lock_guard lock(shared.steers_mutex);
  auto entry = shared.pending_steers.extract(id);
  if (!entry) return false;
  if (auto error = error_text(message))
    send(context, rt::SteerRejected{std::move(entry.mapped()), std::move(*error)});
  else
    send(context, rt::SteerAccepted{std::move(entry.mapped())});
  return true;
}

}  // namespace

bool route_codex_answer(const json::Value& message, const CodexReaderContext& context) {
  const auto* id_value = member(&message, "id");
  if (!id_value || !id_value->is_u64()) return false;
  const auto id = id_value->as_u64();
  if (id == 1) {
    on_thread_open_answer(message, context);
    return true;
  }
  return on_steer_answer(id, message, context);
}

void handle_codex_message(json::Value message, const CodexReaderContext& context, CodexTurnTextState& text) {
  const auto* method = member(&message, "method");
  if (message.is_object() && method && method->is_string()) {
    const json::Value* params = member(&message, "params");
    // Requests of the app-server this reader does not serve get no reply.
    (void)on_notification(method->as_string(), params, context, text);
    return;
  }
  if (message.is_object() && !method && route_codex_answer(message, context)) return;
  if (auto error = error_text(message)) send(context, rt::Error{std::move(*error)});
}

void read_codex_stdout(CodexReaderContext context, platform::UniqueFd output) {
  CodexTurnTextState text;
  for_each_pipe_line(
      output.get(),
      [&](std::string_view line) {
        if (is_blank(line)) return;
        auto message = json::parse(line);
        if (!message) {
          send(context, rt::Error{messages::message_text(
                            "errors.provider_invalid_json",
                            {{"provider", "Codex"}, {"error", message.error().message()}})});
          return;
        }
        handle_codex_message(std::move(*message), context, text);
      },
      [&](const Error& failure) {
        send(context, rt::Error{messages::message_text("errors.provider_transport_read",
                                                       {{"provider", "Codex"}, {"error", failure.diagnostic()}})});
      });
}

}  // namespace orvo::providers::codex
