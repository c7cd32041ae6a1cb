/*
 * Turns one session/update into at most one runtime event. The entry point locks the shared state,
 * drops certain opening notices, records whether the turn has shown output, and then translates by
 * update kind. Tool calls need memory between updates: a record per call id holds the kind and
 * title until the call completes or fails, so later updates may leave them out. Malformed or empty
 * updates mostly yield no event rather than an error.
 */
#include "providers/acp/update.hpp"

#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;
using protocol::ActivityKind;

ActivityKind map_acp_tool_kind(std::string_view kind) {
  if (kind == "read") return ActivityKind::file_read;
  if (kind == "edit" || kind == "delete" || kind == "move") return ActivityKind::file_change;
  if (kind == "search" || kind == "fetch") return ActivityKind::search;
  if (kind == "execute") return ActivityKind::command;
  if (kind == "think") return ActivityKind::reasoning;
  return ActivityKind::tool;
}

namespace {

// A value that is there and not null.
const json::Value* given(const json::Value* update, std::string_view key) {
  // Treats an explicit null like a missing key, so a null `content` falls back to `rawOutput` in
  // tool_call_activity.
  const auto* value = member(update, key);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<std::uint64_t> whole_count(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_u64()) return value->as_u64();
  // The parser may hold a whole number as signed or unsigned, so both are accepted; negative
  // numbers, fractions and strings count as absent.
  if (value->is_i64() && value->as_i64() >= 0) return static_cast<std::uint64_t>(value->as_i64());
  return std::nullopt;
}

// ACP wraps each content block of a tool call's `content` as
// {"type":"content","content":block}, beside its "diff" and "terminal"
// entries. The text blocks take the block itself, or the wrapper would show
// as JSON. None when nothing is wrapped, so the list is used as it is.
std::optional<json::Value> unwrap_content_entries(const json::Value& content) {
  if (!content.is_array()) return std::nullopt;
  json::Array entries;
  entries.reserve(content.as_array().size());
  bool unwrapped = false;
  for (const auto& entry : content.as_array()) {
    const auto* type = string_at(&entry, "type");
    const auto* block = member(&entry, "content");
    // For example, a wrapped text block followed by a "diff" entry becomes the bare block followed
    // by the same diff, in the same order. A wrapper whose inner content is not an object is kept
    // whole.
    if (type && *type == "content" && block && block->is_object()) {
      entries.push_back(*block);
      unwrapped = true;
    } else {
      entries.push_back(entry);
    }
  }
  if (!unwrapped) return std::nullopt;
  return json::Value(std::move(entries));
}

rt::RichActivity tool_call_activity(const json::Value& update, AcpUpdateState& state) {
  const auto* id = string_at(&update, "toolCallId");
  const auto* status = string_at(&update, "status");
  const bool failed = status && *status == "failed";
  const bool final = failed || (status && *status == "completed");
  const auto* kind_text = string_at(&update, "kind");
  const auto* title_text = string_at(&update, "title");

  std::optional<AcpToolCallRecord> earlier;
  if (id) {
    if (auto found = state.tool_calls.find(*id); found != state.tool_calls.end()) {
      // Copied before the erase below, which would leave a reference into the map dangling; kind
      // and title are still needed for the final event.
      earlier = found->second;
      if (final) state.tool_calls.erase(found);
    }
  }
  // The update's own kind wins, then the recorded one. For example, a call opened with "execute"
  // and later updated with only a status of "completed" is still a command.
  auto kind = kind_text ? map_acp_tool_kind(*kind_text) : earlier ? earlier->kind : ActivityKind::tool;
  // Only the two vague kinds are refined by the title; a definite kind such as command or
  // file_change is never overridden.
  if ((kind == ActivityKind::search || kind == ActivityKind::tool) && title_text) {
    if (const auto refined = protocol::classify_tool_name(*title_text); refined != ActivityKind::tool) kind = refined;
  }
  const auto* arguments = given(&update, "rawInput");
  std::string title;
  // A title found in the arguments beats the agent's own, and the recorded one serves only when
  // this update brings neither.
  if (auto found = find_tool_call_title(arguments))
    title = std::move(*found);
  else if (title_text && !title_text->empty())
    title = *title_text;
  else if (earlier)
    title = earlier->title;
  else
    title = "Tool";
  // Stores the resolved values, so each update builds on the last. A finished call is not stored
  // again, which keeps the map to open calls.
  if (id && !final) state.tool_calls.insert_or_assign(*id, AcpToolCallRecord{kind, title});

  // `rawOutput` is the agent's own shape and stays as it is.
  const auto* content = given(&update, "content");
  const auto* output = content ? content : given(&update, "rawOutput");
  // Declared outside the `if` because the call below takes its address.
  std::optional<json::Value> unwrapped;
  if (content) unwrapped = unwrap_content_entries(*content);
  // Images are looked for in what the agent sent, which finds them inside
  // the wrappers as well.
  return rt::RichActivity{tool_result_to_activity(id ? std::optional<std::string>(*id) : std::nullopt, kind,
                                                  std::move(title), arguments, unwrapped ? &*unwrapped : output,
                                                  output, failed, final)};
}

std::optional<protocol::RuntimeEvent> translate(const json::Value& update, std::string_view kind,
                                                AcpUpdateState& state) {
  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const auto* text = string_at(&update, "/content/text");
    // A chunk without text, such as an image block, sends nothing, though it has already counted
    // as output.
    if (!text || text->empty()) return std::nullopt;
    if (kind == "agent_message_chunk") return rt::TextDelta{*text};
    return rt::ReasoningDelta{*text};
  }
  if (kind == "plan")
    return rt::Activity{"acp-plan", ActivityKind::plan, messages::translate_text("activity.plan_updated"),
                        std::nullopt, false};
  if (kind == "tool_call" || kind == "tool_call_update") return tool_call_activity(update, state);
  if (kind == "session_info_update") {
    // Uses `member`, not `given`: a null title sends an event without a title, while a missing one
    // sends nothing.
    const auto* title = member(&update, "title");
    if (!title) return std::nullopt;
    return rt::AutoTitleUpdated{title->is_string() ? std::optional<std::string>(title->as_string()) : std::nullopt};
  }
  if (kind == "available_commands_update") {
    const auto* list = member(&update, "availableCommands");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<protocol::ReportedCommand> commands;
    for (const auto& entry : list->as_array()) {
      const auto* name = string_at(&entry, "name");
      // Nameless entries are skipped one by one; the event is dropped only if no entry is left.
      if (!name) continue;
      const auto* description = string_at(&entry, "description");
      commands.push_back({*name, description ? *description : std::string()});
    }
    if (commands.empty()) return std::nullopt;
    return rt::AvailableCommands{std::move(commands)};
  }
  if (kind == "usage_update") {
    auto used = whole_count(member(&update, "used"));
    auto size = whole_count(member(&update, "size"));
    // Zero counts as not reported. For example, used 0 with size 200000 sends only the size, and
    // two zeros send nothing.
    if (used == 0u) used.reset();
    if (size == 0u) size.reset();
    if (!used && !size) return std::nullopt;
    return rt::UsageUpdated{used, size};
  }
  return std::nullopt;
}

bool marks_output(std::string_view kind) {
  return kind == "plan" || kind == "tool_call" || kind == "tool_call_update" || kind == "agent_message_chunk" ||
         kind == "agent_thought_chunk";
}

}  // namespace

void handle_acp_session_update(const json::Value& params, AcpUpdateState& state,
                               const protocol::RuntimeEventSender& events, protocol::ProviderKind agent) {
  // Held through the send, so events leave in the order in which their updates changed the state.
  // The helpers rely on this lock and take none themselves.
  std::lock_guard lock(state.mutex);
  const auto* update = member(&params, "update");
  const auto* kind = string_at(update, "sessionUpdate");
  if (!kind) return;
  // Fx opens a turn with notices of its own; they are not the answer.
  if (agent == protocol::ProviderKind::fx && !state.turn_has_output && *kind == "agent_message_chunk") {
    const auto* text = string_at(update, "/content/text");
    if (text && (text->starts_with("[context] ") || text->starts_with("skill discovery warning: "))) return;
  }
  if (marks_output(*kind)) state.turn_has_output = true;
  if (auto event = translate(*update, *kind, state)) (void)events.send(std::move(*event));
}

}  // namespace orvo::providers::acp
