/*
 * Turns the harness's JSON about tool calls, their results and background jobs into runtime
 * events. A call is sent at once and also kept in `state.tool_calls` under its id. Its result
 * takes that entry out and reuses the kind, title and arguments, so a call has to be translated
 * before its result. A result without a kept call is still sent, with what it carries itself. Job
 * lists need no such state: each report is read afresh.
 */
#include "providers/deepseek/tools.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "json/text_reader.hpp"
#include "protocol/activity_builder.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::deepseek {

namespace {

using protocol::ActivityKind;

// The presentation is the view value's own "view" member, of any type.
const json::Value* deepseek_tool_presentation(const json::Value* view) { return member(view, "view"); }

// The card decides before the name: a "generic" card without a kind gives `tool` even for a name
// that would classify as something else.
ActivityKind deepseek_tool_kind(const json::Value* presentation, std::string_view name) {
  if (presentation)
    if (auto kind = deepseek_card_activity_kind(*presentation)) return *kind;
  return protocol::classify_tool_name(name);
}

// "/message/content/0" of a result's data.
const json::Value* first_result_block(const json::Value& data) {
  // Emptiness is checked because front() of an empty array is undefined; the null result can go
  // straight into the lookups of the callers.
  const auto* content = member_at(&data, "/message/content");
  return content && content->is_array() && !content->as_array().empty() ? &content->as_array().front() : nullptr;
}

protocol::BackgroundWorkStatus deepseek_job_status(const std::string* status) {
  using protocol::BackgroundWorkStatus;
  // A missing or unlisted status counts as running, so a job is not shown as ended without the
  // harness saying so.
  if (!status) return BackgroundWorkStatus::running;
  if (*status == "stopping") return BackgroundWorkStatus::stopping;
  if (*status == "completed") return BackgroundWorkStatus::completed;
  if (*status == "failed") return BackgroundWorkStatus::failed;
  if (*status == "killed") return BackgroundWorkStatus::stopped;
  return BackgroundWorkStatus::running;
}

protocol::BackgroundWorkKind deepseek_job_kind(const std::string* kind) {
  if (kind && *kind == "subagent") return protocol::BackgroundWorkKind::subagent;
  if (kind && *kind == "monitor") return protocol::BackgroundWorkKind::monitor;
  return protocol::BackgroundWorkKind::process;
}

}  // namespace

// Nothing means that the card leaves the choice to the tool name. An unlisted card does so, while
// "generic" always settles on a kind, with `tool` as its last resort.
std::optional<ActivityKind> deepseek_card_activity_kind(const json::Value& presentation) {
  const auto* card = string_at(&presentation, "card");
  if (!card) return std::nullopt;
  if (*card == "terminal") return ActivityKind::command;
  if (*card == "diff") return ActivityKind::file_change;
  if (*card == "read") return ActivityKind::file_read;
  if (*card == "search" || *card == "search-paths" || *card == "search-matches") return ActivityKind::file_search;
  // `search` is the kind for the web; a card or kind spelled "search" becomes `file_search`
  // instead.
  if (*card == "web" || *card == "web-fetch" || *card == "web-search") return ActivityKind::search;
  if (*card != "generic") return std::nullopt;
  const auto* kind = string_at(&presentation, "kind");
  if (!kind) return ActivityKind::tool;
  if (*kind == "execute") return ActivityKind::command;
  if (*kind == "edit" || *kind == "move" || *kind == "delete") return ActivityKind::file_change;
  if (*kind == "read") return ActivityKind::file_read;
  if (*kind == "search") return ActivityKind::file_search;
  if (*kind == "fetch") return ActivityKind::search;
  return ActivityKind::tool;
}

void translate_deepseek_tool_call(const json::Value& data, const json::Value* view,
                                  const protocol::RuntimeEventSender& events, DeepSeekDriverState& state) {
  const auto* call_id = string_at(&data, "callId");
  // Without an id no result could be matched to the call, so nothing is kept or sent.
  if (!call_id) return;
  const auto* name_text = string_at(&data, "name");
  std::string name = name_text ? *name_text : "tool";

  json::Value arguments;
  if (const auto* given = data.find("arguments")) {
    arguments = *given;
    // Arguments may arrive as JSON text: "{\"path\":\"a\"}" becomes an object, while text that
    // does not parse, such as "ls -l", stays the string it was.
    if (given->is_string())
      if (auto parsed = json::parse(given->as_string())) arguments = std::move(*parsed);
  }

  const auto* presentation = deepseek_tool_presentation(view);
  std::string title;
  if (const auto* presented = string_at(presentation, "title")) title = *presented;
  else if (auto found = find_tool_call_title(&arguments)) title = std::move(*found);
  else title = name;
  const auto kind = deepseek_tool_kind(presentation, name);

  // Built before the call is stored, because storing moves the title and arguments away. A
  // repeated id replaces the earlier entry.
  auto item = tool_result_to_activity(*call_id, kind, title, &arguments, nullptr, presentation, false, false);
  state.tool_calls.insert_or_assign(*call_id, PendingDeepSeekToolCall{std::move(name), std::move(title), kind,
                                                                      std::move(arguments)});
  (void)events.send(protocol::runtime_event::RichActivity{std::move(item)});
}

void translate_deepseek_tool_result(const json::Value& data, const json::Value* view,
                                    const protocol::RuntimeEventSender& events, DeepSeekDriverState& state) {
  // The source's call id, when the message names one, decides even when it
  // is not text; only without it does the first content block speak.
  std::optional<std::string> call_id;
  if (const auto* source = member_at(&data, "/message/source/callId")) {
    // A source id of 7 leaves `call_id` unset even if the first block names "c1": no kept call is
    // taken, and the activity goes out without an id.
    if (source->is_string()) call_id = source->as_string();
  } else if (const auto* block = string_at(first_result_block(data), "toolCallId")) {
    call_id = *block;
  }

  // The entry is moved out and erased, so a second result for the same id finds nothing and falls
  // back to the defaults below.
  std::optional<PendingDeepSeekToolCall> pending;
  if (call_id) {
    if (auto entry = state.tool_calls.find(*call_id); entry != state.tool_calls.end()) {
      pending = std::move(entry->second);
      state.tool_calls.erase(entry);
    }
  }

  const auto* presentation = deepseek_tool_presentation(view);
  // The kept call's kind wins over the result's own presentation; for the title below it is the
  // other way round.
  const auto kind = pending ? pending->kind : deepseek_tool_kind(presentation, "tool");
  std::string title;
  if (const auto* presented = string_at(presentation, "title")) title = *presented;
  else if (pending) title = pending->title;
  else title = "tool";

  bool failed = false;
  // Any "error" other than null marks a failure, whatever its type. Otherwise only the first
  // content block's "isError" is asked, not those of later blocks.
  if (const auto* error = member(&data, "error"); error && !error->is_null()) failed = true;
  else failed = is_true(member(first_result_block(data), "isError"));

  auto item = tool_result_to_activity(std::move(call_id), kind, std::move(title),
                                      pending ? &pending->arguments : nullptr,
                                      member_at(&data, "/message/content"), presentation, failed, true);
  (void)events.send(protocol::runtime_event::RichActivity{std::move(item)});
}

// Meant to be called repeatedly with the same `position`, starting at 0. With one job lacking an
// id followed by job "b", the first call returns "b" and leaves 2, and the next returns nothing.
std::optional<protocol::BackgroundWorkItem> next_deepseek_background_item(const json::Array& jobs,
                                                                          std::size_t& position,
                                                                          std::uint64_t now_ms) {
  while (position < jobs.size()) {
    const auto& job = jobs[position++];
    const auto* id = string_at(&job, "id");
    if (!id) continue;
    const auto* kind = string_at(&job, "kind");
    protocol::BackgroundWorkItem item;
    item.key = {deepseek_job_kind(kind), *id};
    if (const auto* label = string_at(&job, "label")) item.title = *label;
    else item.title = kind ? *kind : "process";
    if (const auto* detail = string_at(&job, "detail")) item.detail = *detail;
    // A shell job's title doubles as its command, so without a label the command is just "bash" or
    // "pwsh".
    if (kind && (*kind == "bash" || *kind == "pwsh")) item.command = item.title;
    const auto* started = member(&job, "startedAt");
    const auto* finished = member(&job, "finishedAt");
    // `now_ms` stands in for a start that is missing or not an unsigned integer.
    item.started_at_ms = started && started->is_u64() ? started->as_u64() : now_ms;
    if (finished && finished->is_u64()) {
      item.updated_at_ms = finished->as_u64();
      // Started at 5000 and finished at 7500 gives 2500. A finish at 4000 gives 0, where the
      // unsigned subtraction would wrap to a huge number.
      item.duration_ms = item.updated_at_ms > item.started_at_ms ? item.updated_at_ms - item.started_at_ms : 0;
    } else {
      item.updated_at_ms = now_ms;
    }
    // Read from "status" alone: a finish time does not by itself make the job completed.
    item.status = deepseek_job_status(string_at(&job, "status"));
    item.background = true;
    return item;
  }
  return std::nullopt;
}

protocol::background_work::ReconcileLive read_deepseek_jobs(const json::Value& body, std::uint64_t now_ms) {
  protocol::background_work::ReconcileLive update;
  const auto* jobs = member(&body, "jobs");
  // A body without a job array gives the same empty update as an empty list.
  if (!jobs || !jobs->is_array()) return update;
  std::size_t position = 0;
  while (auto item = next_deepseek_background_item(jobs->as_array(), position, now_ms))
    update.items.push_back(std::move(*item));
  return update;
}

// The clock is read once per report, so all its jobs share the same fallback time.
void report_deepseek_jobs(DeepSeekSessionLink& link, const json::Value& body) {
  (void)link.events.send(protocol::runtime_event::BackgroundWork{read_deepseek_jobs(body, unix_millis())});
}

}  // namespace orvo::providers::deepseek
