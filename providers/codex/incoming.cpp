#include "providers/codex/incoming.hpp"

#include <cstdio>

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "json/text_reader.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/codex/account.hpp"
#include "providers/codex/item_fields.hpp"
#include "providers/codex/items.hpp"
#include "providers/codex/title.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/held_sends.hpp"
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

void on_item(const json::Value* params, bool completed, const CodexReaderContext& context, CodexTurnTextState& text) {
  const auto* item = member(params, "item");
  if (!item) return;
  record_codex_web_search_results(text, *item);
  translate_codex_item(*item, completed, context.events);
}

void on_reasoning_delta(const json::Value* params, const CodexReaderContext& context, CodexTurnTextState& text) {
  const auto* delta = non_empty_string_at(params, "delta");
  if (!delta) return;
  // A present "summaryIndex" decides, even when it is no number.
  const auto* index = member(params, "summaryIndex");
  if (!index) index = member(params, "contentIndex");
  if (index && index->is_u64()) {
    const auto* item_id = string_at(params, "itemId");
    ReasoningPartKey key{item_id ? *item_id : std::string(), index->as_u64()};
    auto previous = std::exchange(text.last_reasoning_part, key);
    if (previous && *previous != key) send(context, rt::ReasoningDelta{"\n\n"});
  }
  send(context, rt::ReasoningDelta{*delta});
}

void on_command_output(const json::Value* params, const CodexReaderContext& context) {
  const auto* item_id = string_at(params, "itemId");
  const auto* delta = non_empty_string_at(params, "delta");
  if (!item_id || !delta) return;
  send(context, rt::BackgroundWork{protocol::background_work::OutputDelta{
                    {protocol::BackgroundWorkKind::process, *item_id}, *delta}});
}

// Whether the notification's "threadId" and the session's thread id are
// both absent or both the same text.
bool same_thread(const json::Value* params, const CodexReaderContext& context) {
  const auto* thread_id = string_at(params, "threadId");
  std::lock_guard lock(context.shared->thread_id_mutex);
  const auto& known = context.shared->thread_id;
  if (!thread_id || !known) return !thread_id && !known;
  return *thread_id == *known;
}

void on_thread_name(const json::Value* params, const CodexReaderContext& context) {
  if (!same_thread(params, context)) return;
  std::optional<std::string> title;
  if (const auto* name = string_at(params, "threadName")) title = *name;
  send(context, rt::AutoTitleUpdated{std::move(title)});
}

void on_mcp_status(const json::Value* params, const CodexReaderContext& context) {
  const auto* status = string_at(params, "status");
  const auto* error = string_at(params, "error");
  if (!status || *status != "failed" || !error) return;
  const auto* name = string_at(params, "name");
  send(context, rt::Error{(name ? *name : std::string("MCP")) + ": " + *error});
}

// A fork's copy this app-server let go of: free to open elsewhere.
void on_thread_closed(const json::Value* params, const CodexReaderContext& context) {
  const auto* thread_id = string_at(params, "threadId");
  if (!thread_id) return;
  std::lock_guard lock(context.shared->releases_mutex);
  auto entry = context.shared->fork_releases.closing.extract(*thread_id);
  if (entry) (void)entry.mapped().send(ForkedThread{*thread_id, true});
}

// True when the method is one this reader translates.
bool on_notification(std::string_view method, const json::Value* params, const CodexReaderContext& context,
                     CodexTurnTextState& text) {
  if (method == "turn/started") on_turn_started(params, context, text);
  else if (method == "turn/completed") on_turn_completed(params, context, text);
  else if (method == "item/started" || method == "item/completed")
    on_item(params, method == "item/completed", context, text);
  else if (method == "item/agentMessage/delta") on_agent_message_delta(params, context, text);
  else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta")
    on_reasoning_delta(params, context, text);
  else if (method == "item/commandExecution/outputDelta") on_command_output(params, context);
  else if (method == "thread/tokenUsage/updated") on_token_usage(params, context);
  else if (method == "account/rateLimits/updated") {
    if (auto usage = codex_rate_limits_to_plan_usage(member(params, "rateLimits")))
      send(context, rt::PlanUsageUpdated{std::move(*usage)});
  } else if (method == "thread/name/updated") on_thread_name(params, context);
  else if (method == "thread/goal/updated") {
    if (!same_thread(params, context)) return true;
    if (auto goal = read_codex_goal(member(params, "goal"))) send(context, rt::GoalUpdated{std::move(*goal)});
  } else if (method == "thread/goal/cleared") {
    if (same_thread(params, context)) send(context, rt::GoalUpdated{std::nullopt});
  } else if (method == "mcpServer/startupStatus/updated") on_mcp_status(params, context);
  else if (method == "thread/closed") on_thread_closed(params, context);
  else if (method == "error") {
    if (const auto* message = string_at(params, "message")) send(context, rt::Error{*message});
  } else {
    return false;
  }
  return true;
}

void on_user_input_request(const json::Value& id, const json::Value* params, const CodexReaderContext& context) {
  auto questions = next_user_input_question(member(params, "questions"));
  auto request_id = codex_request_id_text(id);
  if (questions.empty()) {
    // Nothing to ask the user; Codex still waits for an answer.
    (void)context.commands.send(codex_command::RespondUserInput{std::move(request_id), {}});
    return;
  }
  send(context, rt::UserInputRequested{std::move(request_id), std::move(questions)});
}

void on_approval_request(std::string_view method, const json::Value& id, const json::Value* params,
                         const CodexReaderContext& context) {
  protocol::PermissionPrompt prompt;
  prompt.request_id = codex_request_id_text(id);
  if (method.find("commandExecution") != std::string_view::npos) {
    prompt.title = "Command approval";
    const auto* command = string_at(params, "command");
    prompt.detail = command ? *command : "Run a command";
  } else {
    prompt.title = "File change approval";
    const auto* reason = string_at(params, "reason");
    prompt.detail = reason ? *reason : "Apply the proposed file changes";
  }
  prompt.options = {{"accept", messages::translate_text("permission.allow_once"), true},
                    {"acceptForSession", messages::translate_text("permission.allow_for_session"), true},
                    {"decline", messages::translate_text("common.deny"), false}};
  send(context, rt::Permission{std::move(prompt)});
}

// A request of the app-server: approvals and questions go to the user,
// anything else is refused so that Codex goes on. A message without an id
// is a notification nobody reads.
void on_server_request(std::string_view method, const json::Value& message, const json::Value* params,
                       const CodexReaderContext& context) {
  const auto* id = member(&message, "id");
  if (!id) return;
  if (method.find("requestApproval") != std::string_view::npos) on_approval_request(method, *id, params, context);
  else if (method == "item/tool/requestUserInput") on_user_input_request(*id, params, context);
  else (void)context.commands.send(codex_command::RefuseServerRequest{*id});
}

void on_thread_open_answer(const json::Value& message, const CodexReaderContext& context) {
  const auto* thread_id = string_at(&message, "/result/thread/id");
  if (!thread_id) {
    auto error = error_text(message);
    {
      std::lock_guard lock(context.shared->thread_id_mutex);
      context.shared->thread_open_error =
          error ? *error : messages::translate_text("errors.codex_thread_open_incomplete");
    }
    if (error) send(context, rt::Error{std::move(*error)});
    // No thread will come: the child is ended, and the task sees it exit.
    (void)context.commands.send(codex_command::ThreadOpenFailed{});
    return;
  }
  auto& shared = *context.shared;
  // The turns before the thread id: a fork or rewind waiting for the id
  // reads the turns as soon as it sees it.
  {
    auto turns = next_item_id({member_at(&message, "/result/thread/turns")});
    std::lock_guard lock(shared.turns_mutex);
    shared.completed_turns = std::move(turns);
  }
  {
    std::lock_guard lock(shared.thread_id_mutex);
    shared.thread_id = *thread_id;
  }
  if (const auto* name = string_at(&message, "/result/thread/name"); name && !is_blank(*name))
    send(context, rt::AutoTitleUpdated{*name});
  send(context, rt::Connected{protocol::CodexResumeCursor{*thread_id}});
  // A resumed thread may carry a goal. Quiet: an app-server without goals
  // would otherwise show an error at every start.
  (void)context.commands.send(codex_command::Goal{protocol::RefreshGoal{}, true});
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

bool contains_unsupported(std::string_view error) {
  const auto lower = to_ascii_lower(error);
  return lower.find("method not found") != std::string::npos || lower.find("unsupported") != std::string::npos;
}

void on_goal_answer(PendingGoalRequest request, const json::Value& message, const CodexReaderContext& context) {
  auto error = error_text(message);
  if (auto* refresh = std::get_if<pending_goal::Refresh>(&request)) {
    if (error) {
      if (contains_unsupported(*error)) {
        std::lock_guard lock(context.shared->goals_mutex);
        context.shared->goal_requests.unsupported = true;
      }
      if (!refresh->quiet) send(context, rt::Error{std::move(*error)});
      return;
    }
    send(context, rt::GoalUpdated{read_codex_goal(member_at(&message, "/result/goal"))});
    return;
  }
  if (error) {
    // A replace whose clear failed sets nothing.
    send(context, rt::Error{std::move(*error)});
    return;
  }
  if (std::holds_alternative<pending_goal::Set>(request)) {
    if (auto goal = read_codex_goal(member_at(&message, "/result/goal"))) send(context, rt::GoalUpdated{std::move(goal)});
    return;
  }
  send(context, rt::GoalUpdated{std::nullopt});
  if (auto* replace = std::get_if<pending_goal::ClearBeforeSet>(&request))
    (void)context.commands.send(codex_command::Goal{
        protocol::SetGoal{std::move(replace->objective), replace->status, false}});
}

void on_list_answer(const json::Value& message, const CodexReaderContext& context) {
  if (auto error = error_text(message)) {
    if (contains_unsupported(*error)) {
      std::lock_guard lock(context.shared->background_mutex);
      context.shared->background_requests.unsupported = true;
    }
    return;
  }
  const auto* entries = first_present(&message, {"/result/data", "/result/items", "result"});
  send(context, rt::BackgroundWork{protocol::background_work::ReconcileProcesses{
                    collect_background_terminals({entries})}});
}

void on_stop_answer(protocol::BackgroundWorkKey key, const json::Value& message, const CodexReaderContext& context) {
  namespace bw = protocol::background_work;
  if (auto error = error_text(message)) {
    send(context, rt::BackgroundWork{bw::StopFailed{std::move(key), std::move(*error)}});
    return;
  }
  if (const auto* terminated = member_at(&message, "/result/terminated");
      terminated && terminated->is_bool() && !terminated->as_bool()) {
    send(context, rt::BackgroundWork{bw::StopFailed{std::move(key),
                                                    messages::translate_text("background.stop_not_running")}});
    return;
  }
  protocol::BackgroundWorkItem stopped;
  stopped.key = std::move(key);
  stopped.started_at_ms = unix_millis();
  stopped.updated_at_ms = stopped.started_at_ms;
  stopped.background = true;
  stopped.status = protocol::BackgroundWorkStatus::stopped;
  send(context, rt::BackgroundWork{std::move(stopped)});
}

// The app-server's word for a method it does not know; per answer, since
// Codex dropped "thread/rollback" for "thread/revert".
bool refuses_rollback_method(std::string_view error) {
  return error.find("unknown variant `thread/rollback`") != std::string_view::npos;
}

// The table stays locked until the reply is sent, so that the writer's own
// failure reply for the same entry cannot come as well.
bool on_rollback_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& shared = *context.shared;
  std::lock_guard lock(shared.rollbacks_mutex);
  auto entry = shared.pending_rollbacks.extract(id);
  if (!entry) return false;
  auto& pending = entry.mapped();
  auto error = error_text(message);
  if (error && !pending.revert && refuses_rollback_method(*error)) {
    // A writer already gone drops the reply, which ends the wait at once.
    (void)context.commands.send(codex_command::RevertInstead{std::move(pending.reply), pending.turns});
    return true;
  }
  if (error) {
    (void)pending.reply.send(std::unexpected(std::move(*error)));
    return true;
  }
  {
    std::lock_guard turns_lock(shared.turns_mutex);
    auto& turns = shared.completed_turns;
    const auto keep = pending.turns >= turns.size() ? 0 : turns.size() - pending.turns;
    turns.resize(keep);
  }
  (void)pending.reply.send(RollbackReply{});
  return true;
}

// A copy made is reported at once and then let go of by the writer; the
// reply travels on with that command.
bool on_fork_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& shared = *context.shared;
  std::lock_guard lock(shared.forks_mutex);
  auto entry = shared.pending_forks.extract(id);
  if (!entry) return false;
  auto& pending = entry.mapped();
  auto reply = build_fork_reply(error_text(message), message);
  std::optional<std::string> made;
  if (reply) made = reply->thread_id;
  (void)pending.reply.send(std::move(reply));
  if (made)
    (void)context.commands.send(codex_command::ReleaseFork{std::move(pending.reply), std::move(*made), std::move(pending.title)});
  return true;
}

// An unsubscribe refused (a Codex without it) or answered "notLoaded" (a
// Codex that released the copy by itself) leaves nothing to wait for;
// otherwise the copy is free once Codex reports it closed.
bool on_release_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& releases = context.shared->fork_releases;
  std::lock_guard lock(context.shared->releases_mutex);
  if (releases.names.erase(id) > 0) {
    if (auto error = error_text(message))
      std::fprintf(stderr, "Codex did not name the forked thread: %s\n", error->c_str());
    return true;
  }
  auto entry = releases.unsubscribes.extract(id);
  if (!entry) return false;
  auto& release = entry.mapped();
  const auto* status = string_at(&message, "/result/status");
  if (error_text(message) || (status && *status == "notLoaded")) {
    (void)release.reply.send(ForkedThread{std::move(release.thread_id), true});
    return true;
  }
  releases.closing.insert_or_assign(release.thread_id, std::move(release.reply));
  return true;
}


// A prompt Codex refused never starts a turn: the turn the task opened for
// it ends here, failed, and a title is not seeded from it.
bool on_turn_start_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& shared = *context.shared;
  {
    std::lock_guard lock(shared.turn_starts_mutex);
    if (shared.pending_turn_starts.erase(id) == 0) return false;
  }
  auto error = error_text(message);
  if (!error) return true;
  {
    std::lock_guard title_lock(shared.title_mutex);
    auto& title = shared.title_request;
    if (!title.started && title.seed_request == id) {
      title.seed.reset();
      title.seed_request.reset();
      std::lock_guard lock(shared.turn_starts_mutex);
      for (auto& [later, text] : shared.pending_turn_starts) {
        if (!text) continue;
        title.seed = *text;
        title.seed_request = later;
        break;
      }
    }
  }
  send(context, rt::Error{*error});
  send(context, rt::TurnFinished{false, std::move(*error)});
  return true;
}

// The goal and background tables are released before their answers are
// handled.
bool on_table_answer(std::uint64_t id, const json::Value& message, const CodexReaderContext& context) {
  auto& shared = *context.shared;
  std::optional<PendingGoalRequest> goal;
  {
    std::lock_guard lock(shared.goals_mutex);
    if (auto entry = shared.goal_requests.requests.extract(id)) goal = std::move(entry.mapped());
  }
  if (goal) {
    on_goal_answer(std::move(*goal), message, context);
    return true;
  }
  bool list = false;
  std::optional<protocol::BackgroundWorkKey> stop;
  {
    std::lock_guard lock(shared.background_mutex);
    auto& table = shared.background_requests;
    list = table.list_requests.erase(id) > 0;
    if (!list)
      if (auto entry = table.stop_requests.extract(id)) stop = std::move(entry.mapped());
  }
  if (list) on_list_answer(message, context);
  else if (stop) on_stop_answer(std::move(*stop), message, context);
  return list || stop;
}

}  // namespace

bool route_codex_answer(const json::Value& message, const CodexReaderContext& context) {
  const auto* id_value = member(&message, "id");
  if (!id_value || !id_value->is_u64()) return false;
  const auto id = id_value->as_u64();
  if (on_table_answer(id, message, context)) return true;
  if (id == 1) {
    on_thread_open_answer(message, context);
    return true;
  }
  return on_turn_start_answer(id, message, context) || on_steer_answer(id, message, context) ||
         on_rollback_answer(id, message, context) ||
         on_fork_answer(id, message, context) || on_release_answer(id, message, context);
}

void handle_codex_message(json::Value message, const CodexReaderContext& context, CodexTurnTextState& text) {
  const auto* method = member(&message, "method");
  if (message.is_object() && method && method->is_string()) {
    const json::Value* params = member(&message, "params");
    if (!on_notification(method->as_string(), params, context, text))
      on_server_request(method->as_string(), message, params, context);
    return;
  }
  if (message.is_object() && !method && route_codex_answer(message, context)) return;
  if (auto error = error_text(message)) send(context, rt::Error{std::move(*error)});
}

void read_codex_stdout(CodexReaderContext context, platform::UniqueFd output) {
  CodexTurnTextState text;
  // The events that the lines of one read give go on together when the read
  // is done: the events thread wakes once a read, not once a line. A line
  // that gives the writer a command (an automatic answer to a request of
  // Codex, say) hands on the events held so far and then its command, at
  // the end of that line: a consumer that answers an event of a later line
  // must find its answer queued behind the command, not ahead of it. A
  // handler sends no command before an event of the same line, so each
  // keeps its place.
  HeldSends<protocol::RuntimeEvent> events(context.events);
  HeldSends<CodexDriverCommand> commands(context.commands);
  CodexReaderContext batched = context;
  batched.events = events.sender();
  batched.commands = commands.sender();
  for_each_pipe_line(
      output.get(), context.timings.max_line_bytes,
      [&](std::string_view line) {
        if (is_blank(line)) return;
        auto message = json::parse(line);
        if (!message) {
          send(batched, rt::Error{messages::message_text(
                            "errors.provider_invalid_json",
                            {{"provider", "Codex"}, {"error", message.error().message()}})});
          return;
        }
        const bool first_turn_check = is_own_turn_start(*message, *context.shared);
        handle_codex_message(std::move(*message), batched, text);
        if (commands.holding()) {
          events.flush();
          commands.flush();
        }
        // The title thread outlives the read: it gets the consumer's own senders.
        if (first_turn_check) start_codex_title_once(context);
      },
      [&](const Error& failure) {
        // After the last read's batch has gone on.
        send(context, rt::Error{codex_read_failed_message(failure)});
        // Past the line limit the session cannot go on: it ends, and the
        // task sees the child exit.
        if (failure.code() == std::errc::message_size) (void)context.commands.send(codex_command::Shutdown{});
      },
      [&] {
        events.flush();
        commands.flush();
      });
}

}  // namespace orvo::providers::codex
