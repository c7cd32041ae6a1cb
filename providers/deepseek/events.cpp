/*
 * Turns harness session events into runtime events, keeping a little state between them.
 * translate_deepseek_event is the way in: it checks seq against state.last_seq, moves that
 * forward, then picks a translator by the type string. The turn branches share turn_active, so a
 * repeated start sends nothing, and the chunk and message translators share streamed_steps, so
 * text is not sent from both. Turn ends are also recorded under a mutex in turn_end_seqs, which
 * the handle's fork reads to choose where to cut the session.
 */
#include "providers/deepseek/events.hpp"

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"
#include "providers/deepseek/tools.hpp"

namespace orvo::providers::deepseek {

namespace {

namespace rt_event = protocol::runtime_event;

// The incoming seq is unsigned while state.last_seq is signed, so this is the largest seq that can
// be cast for the comparison without changing its value.
constexpr std::uint64_t max_translated_seq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t unsigned_member_or_zero(const json::Value* value) { return value && value->is_u64() ? value->as_u64() : 0; }

// A streamed chunk and its finished message meet under this (turn, step) pair. A missing or
// unusable number counts as 0, so the two still match when both lack it.
std::pair<std::uint64_t, std::uint64_t> assistant_step_key(const json::Value& data) {
  return {unsigned_member_or_zero(member(&data, "turn")), unsigned_member_or_zero(member(&data, "step"))};
}

void translate_turn_end(std::uint64_t seq, const json::Value& data, const protocol::RuntimeEventSender& events,
                        DeepSeekDriverState& state) {
  // A fork in progress holds this mutex through its server call, so the driver thread can wait
  // here. The lock ends with this block, before any event is sent.
  if (state.turn_end_seqs) {
    std::lock_guard lock(state.turn_end_seqs->mutex);
    auto& seqs = state.turn_end_seqs->seqs;
    // A replayed end of the newest turn is not a turn of its own.
    if (seqs.empty() || seqs.back() != seq) seqs.push_back(seq);
  }
  const auto* kind = string_at(&data, "/reason/kind");
  // Reaching the output limit counts as success but still has a message: TurnFinished carries the
  // text and no Error is sent. An aborted turn sends Error and then, if a turn was active,
  // TurnFinished with success false.
  const bool success = kind && (*kind == "completed" || *kind == "max-tokens");
  auto message = describe_deepseek_turn_end(data, kind);
  if (message && !success) (void)events.send(rt_event::Error{*message});
  if (!state.turn_active) return;
  state.turn_active = false;
  (void)events.send(rt_event::TurnFinished{success, std::move(message)});
}

void translate_assistant_chunk(const json::Value& data, const protocol::RuntimeEventSender& events,
                     DeepSeekDriverState& state) {
  const auto* chunk = member(&data, "chunk");
  const auto* type = string_at(chunk, "type");
  if (!type) return;
  const bool text = *type == "text-delta";
  if (text || *type == "reasoning-delta") {
    // Repeated deltas of one step leave a single entry, which the finished message erases.
    state.streamed_steps.insert(assistant_step_key(data));
    const auto* delta = string_at(chunk, "text");
    if (!delta) return;
    if (text) (void)events.send(rt_event::TextDelta{*delta});
    else (void)events.send(rt_event::ReasoningDelta{*delta});
  } else if (*type == "usage") {
    send_token_usage_update(member(chunk, "usage"), events);
  }
}

void translate_assistant_message(const json::Value& data, const protocol::RuntimeEventSender& events,
                                 DeepSeekDriverState& state) {
  // A step already streamed as deltas is not shown twice; its usage still counts.
  if (state.streamed_steps.erase(assistant_step_key(data)) == 0) {
    if (const auto* blocks = member_at(&data, "/message/content"); blocks && blocks->is_array()) {
      for (const auto& block : blocks->as_array()) {
        const auto* type = string_at(&block, "type");
        const auto* text = string_at(&block, "text");
        if (!type || !text) continue;
        if (*type == "text") (void)events.send(rt_event::TextDelta{*text});
        else if (*type == "reasoning") (void)events.send(rt_event::ReasoningDelta{*text});
      }
    }
  }
  send_token_usage_update(member(&data, "usage"), events);
}

void translate_todo_plan(std::uint64_t seq, const json::Value& data, const protocol::RuntimeEventSender& events) {
  const auto* todos = member(&data, "todos");
  const json::Value empty_plan{json::Array{}};
  auto item = tool_result_to_activity("deepseek-todo-" + std::to_string(seq), protocol::ActivityKind::plan,
                                      "Plan updated", nullptr, todos ? todos : &empty_plan, nullptr, false, true);
  (void)events.send(rt_event::RichActivity{std::move(item)});
}

}  // namespace

std::optional<std::string> describe_deepseek_turn_end(const json::Value& data, const std::string* kind) {
  if (!kind) return "DeepSeek Harness ended the turn without a reason";
  if (*kind == "completed") return std::nullopt;
  if (*kind == "max-tokens") return "DeepSeek Harness reached the model output limit";
  if (*kind == "aborted") return "DeepSeek Harness turn was cancelled";
  if (*kind == "blocked") return "DeepSeek Harness blocked the turn";
  if (*kind == "interrupted") return "DeepSeek Harness recovered an interrupted turn";
  if (*kind == "error") {
    const auto* message = string_at(&data, "/reason/error/message");
    return message ? *message : "DeepSeek Harness turn failed";
  }
  return "DeepSeek Harness ended the turn: " + *kind;
}

void send_token_usage_update(const json::Value* usage, const protocol::RuntimeEventSender& events) {
  if (!usage || !usage->is_object()) return;
  std::uint64_t total = 0;
  for (const char* key : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens"}) {
    const auto count = unsigned_member_or_zero(usage->find(key));
    // Compares with the room left before adding, since unsigned addition would wrap. Counts of
    // 1200, 300 and 500 give 2000; with total 5 below the maximum, a count of 10 exceeds the room
    // and total becomes the maximum.
    total = count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + count;
  }
  if (total != 0) (void)events.send(rt_event::UsageUpdated{total, std::nullopt});
}

void translate_deepseek_event(const json::Value& event, const json::Value* view,
                              const protocol::RuntimeEventSender& events, DeepSeekDriverState& state) {
  const auto* seq_value = member(&event, "seq");
  if (!seq_value || !seq_value->is_u64()) return;
  const std::uint64_t seq = seq_value->as_u64();
  // Checked before the type is looked at, so that every event, handled or
  // not, is translated at most once.
  if (seq <= max_translated_seq) {
    // With last_seq at 41, a second 41 is dropped and 42 goes on. Gaps are accepted: once 50 has
    // been seen, a late 45 is too old.
    if (static_cast<std::int64_t>(seq) <= state.last_seq) return;
    state.last_seq = static_cast<std::int64_t>(seq);
  } else {
    state.last_seq = static_cast<std::int64_t>(max_translated_seq);
  }

  // Static, so the reference bound below stays valid and the translators can take data by
  // reference even when the event has none.
  static const json::Value no_data;
  const auto* data_member = event.find("data");
  const json::Value& data = data_member ? *data_member : no_data;
  const auto* type = string_at(&event, "type");
  if (!type) return;

  if (*type == "turn/start") {
    if (state.turn_active) return;
    state.turn_active = true;
    (void)events.send(rt_event::TurnStarted{});
  } else if (*type == "turn/end") {
    translate_turn_end(seq, data, events, state);
  } else if (*type == "assistant/chunk") {
    translate_assistant_chunk(data, events, state);
  } else if (*type == "assistant/message") {
    translate_assistant_message(data, events, state);
  } else if (*type == "request/context") {
    const auto* window = member(&data, "contextWindow");
    if (window && window->is_u64() && window->as_u64() != 0)
      (void)events.send(rt_event::UsageUpdated{std::nullopt, window->as_u64()});
  } else if (*type == "session/title") {
    // A missing or blank title still sends an update, with no title in it.
    std::optional<std::string> title;
    if (const auto* text = string_at(&data, "title"); text && !is_blank(*text))
      title = std::string(trim_white_space(*text));
    (void)events.send(rt_event::AutoTitleUpdated{std::move(title)});
  } else if (*type == "todo/write") {
    translate_todo_plan(seq, data, events);
  } else if (*type == "tool/call") {
    translate_deepseek_tool_call(data, view, events, state);
  } else if (*type == "tool/result") {
    translate_deepseek_tool_result(data, view, events, state);
  }
}

}  // namespace orvo::providers::deepseek
