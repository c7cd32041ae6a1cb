/*
 * Builds the JSON messages for the app-server as plain values; nothing here sends, waits or keeps
 * state. Requests go through one helper that sets method, id and params, while answers to the
 * server's own requests carry its id with a result or an error. A connection opens with fixed ids,
 * initialize as 0 and the thread request as 1, so ids passed in for later requests need to differ
 * from these. The functions for title children use 0, 1 and 2 on a connection of their own.
 * codex_policy supplies the approval and sandbox names that thread and turn requests carry.
 */
#include "providers/codex/requests.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "providers/codex/values.hpp"

namespace orvo::providers::codex {

namespace {

json::Value request(std::string_view method, json::Value id, json::Object params) {
  return json::Object{{"method", json::Value(method)}, {"id", std::move(id)}, {"params", std::move(params)}};
}

// A turn's input: the text as its one item.
json::Value text_input(std::string_view text) {
  return json::Array{json::Object{{"type", "text"}, {"text", json::Value(text)}}};
}

// An unset option is left out rather than sent as null, which leaves the choice to Codex.
void put_optional(json::Object& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object.push_back({std::string(key), json::Value(*value)});
}

// Codex spells the sandbox two ways: thread requests take the hyphenated name, turn requests an
// object with a camel-case type. codex_policy gives just three names, so the fallback stands for
// workspace-write; a new name added there needs its own line here, or it would become
// workspaceWrite.
std::string_view sandbox_policy_type(std::string_view sandbox) {
  if (sandbox == "danger-full-access") return "dangerFullAccess";
  if (sandbox == "read-only") return "readOnly";
  return "workspaceWrite";
}

}  // namespace

// Plan interaction wins over the mode: plan with full_access still gives never and read-only.
// Approvals are switched off only at the two ends, where the sandbox either allows no writes or
// sets no limits; between them auto_ differs from auto_accept_edits just in who reviews.
CodexPolicy codex_policy(protocol::InteractionMode interaction, protocol::RuntimeMode mode) {
  using protocol::RuntimeMode;
  if (interaction == protocol::InteractionMode::plan) return {"never", "read-only", "user"};
  switch (mode) {
    case RuntimeMode::plan: return {"never", "read-only", "user"};
    // Codex runs a command the user approved inside the sandbox, so a
    // read-only one would fail every approved write.
    case RuntimeMode::ask: return {"untrusted", "workspace-write", "user"};
    case RuntimeMode::auto_accept_edits: return {"on-request", "workspace-write", "user"};
    case RuntimeMode::auto_: return {"on-request", "workspace-write", "auto_review"};
    case RuntimeMode::full_access: return {"never", "danger-full-access", "user"};
  }
  // Reached by a value outside the enum, which gets the strictest policy.
  return {"never", "read-only", "user"};
}

// experimentalApi opts in to methods and fields that the app-server keeps from other clients.
json::Value codex_initialize_request() {
  return request("initialize", json::Value(0),
                 json::Object{{"clientInfo", json::Object{{"name", "orvo"}, {"title", "Orvo"}, {"version", "0.1.0"}}},
                              {"capabilities", json::Object{{"experimentalApi", true}}}});
}

json::Value codex_initialized_notification() {
  return json::Object{{"method", "initialized"}, {"params", json::Object{}}};
}

// Resuming and starting differ in three places: a resume names its threadId first, leaves out
// serviceName and uses another method. The reasoning effort has no place here; codex_turn_start
// sends it with the turn.
json::Value codex_thread_request(const CodexThreadRequest& request_fields) {
  json::Object params;
  if (request_fields.resume_thread_id) params.push_back({"threadId", json::Value(*request_fields.resume_thread_id)});
  params.push_back({"cwd", json::Value(request_fields.cwd)});
  params.push_back({"approvalPolicy", json::Value(request_fields.policy.approval_policy)});
  params.push_back({"sandbox", json::Value(request_fields.policy.sandbox)});
  params.push_back({"approvalsReviewer", json::Value(request_fields.policy.approvals_reviewer)});
  if (!request_fields.resume_thread_id) params.push_back({"serviceName", "orvo"});
  put_optional(params, "model", request_fields.model);
  put_optional(params, "serviceTier", request_fields.service_tier);
  return request(request_fields.resume_thread_id ? "thread/resume" : "thread/start", json::Value(1),
                 std::move(params));
}

// The policy goes out again with each turn, so a mode changed since the thread was opened can take
// hold at the next turn without reopening it.
json::Value codex_turn_start(std::uint64_t id, std::string_view thread_id, std::string_view text,
                             const CodexPolicy& policy, const CodexTurnOptions& options) {
  json::Object params{{"threadId", json::Value(thread_id)},
                      {"input", text_input(text)},
                      {"approvalPolicy", json::Value(policy.approval_policy)},
                      {"approvalsReviewer", json::Value(policy.approvals_reviewer)},
                      {"sandboxPolicy", json::Object{{"type", json::Value(sandbox_policy_type(policy.sandbox))}}},
                      {"summary", "auto"}};
  put_optional(params, "model", options.model);
  put_optional(params, "effort", options.reasoning_effort);
  put_optional(params, "serviceTier", options.service_tier);
  return request("turn/start", json::Value(id), std::move(params));
}

// expectedTurnId ties the text to the turn it was written for, so it does not slip into a later
// one.
json::Value codex_turn_steer(std::uint64_t id, std::string_view thread_id, std::string_view turn_id,
                             std::string_view text) {
  return request("turn/steer", json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)},
                              {"expectedTurnId", json::Value(turn_id)},
                              {"input", text_input(text)}});
}

json::Value codex_turn_interrupt(std::uint64_t id, std::string_view thread_id, std::string_view turn_id) {
  return request("turn/interrupt", json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)}, {"turnId", json::Value(turn_id)}});
}

// The id must match the server's request, so its text form is turned back into a JSON value first.
json::Value codex_approval_answer(std::string_view request_id, std::string_view option_id) {
  return json::Object{{"id", codex_request_id_value(request_id)},
                      {"result", json::Object{{"decision", json::Value(option_id)}}}};
}

json::Value codex_user_input_answer(std::string_view request_id,
                                    const std::vector<protocol::UserInputAnswer>& answers) {
  // For answers q1=[a], q2=[b], q1=[c] the result is q1=[c], q2=[b]. An answer without texts still
  // gives its question an empty list.
  json::Object by_question;
  for (const auto& answer : answers) {
    json::Array texts;
    for (const auto& text : answer.answers) texts.emplace_back(text);
    json::Value value = json::Object{{"answers", std::move(texts)}};
    auto same = std::find_if(by_question.begin(), by_question.end(),
                             [&](const auto& entry) { return entry.key == answer.question_id; });
    if (same != by_question.end()) same->value = std::move(value);
    else by_question.push_back({answer.question_id, std::move(value)});
  }
  return json::Object{{"id", codex_request_id_value(request_id)},
                      {"result", json::Object{{"answers", std::move(by_question)}}}};
}

json::Value codex_method_not_found(json::Value id) {
  // -32601 is JSON-RPC's code for an unknown method. Answering matters because the server could
  // otherwise go on waiting for this id.
  return json::Object{{"id", std::move(id)},
                      {"error", json::Object{{"code", json::Value(std::int64_t{-32601})}, {"message", "Method not found"}}}};
}

json::Value codex_goal_request(std::uint64_t id, std::string_view method, std::string_view thread_id) {
  return request(method, json::Value(id), json::Object{{"threadId", json::Value(thread_id)}});
}

json::Object codex_goal_set_params(std::string_view thread_id, const std::optional<std::string>& objective,
                                   const std::optional<protocol::ThreadGoalStatus>& status) {
  json::Object params{{"threadId", json::Value(thread_id)}};
  if (objective) params.push_back({"objective", json::Value(*objective)});
  if (status) {
    // The conversion may yield no value, so the status is added only when it succeeded.
    if (auto name = json::to_value(*status)) params.push_back({"status", std::move(*name)});
  }
  return params;
}

json::Value codex_goal_set(std::uint64_t id, json::Object params) {
  return request("thread/goal/set", json::Value(id), std::move(params));
}

json::Value codex_terminals_list(std::uint64_t id, std::string_view thread_id) {
  return request("thread/backgroundTerminals/list", json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)}, {"cursor", nullptr}, {"limit", json::Value(100)}});
}

json::Value codex_terminal_terminate(std::uint64_t id, std::string_view thread_id, std::string_view process_id) {
  return request("thread/backgroundTerminals/terminate", json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)}, {"processId", json::Value(process_id)}});
}

namespace {

// A request about one thread that carries one more member.
json::Value thread_change(std::string_view method, std::uint64_t id, std::string_view thread_id, std::string_view key,
                          json::Value value) {
  return request(method, json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)}, {std::string(key), std::move(value)}});
}

}  // namespace

// Counts turns where codex_thread_revert names one: to drop the last two of t1, t2 and t3, this
// takes 2 and the other takes t2.
json::Value codex_thread_rollback(std::uint64_t id, std::string_view thread_id, std::uint64_t turns) {
  return thread_change("thread/rollback", id, thread_id, "numTurns", json::Value(turns));
}

json::Value codex_thread_revert(std::uint64_t id, std::string_view thread_id, std::string_view before_turn_id) {
  return thread_change("thread/revert", id, thread_id, "beforeTurnId", json::Value(before_turn_id));
}

json::Value codex_thread_fork(std::uint64_t id, std::string_view thread_id, std::string_view last_turn_id) {
  // Codex keeps a thread nobody follows loaded for a while (60 s in
  // 0.172.0), and a loaded thread cannot be opened by another app-server;
  // the copy is to be let go of as soon as it is unsubscribed.
  return request("thread/fork", json::Value(id),
                 json::Object{{"threadId", json::Value(thread_id)},
                              {"lastTurnId", json::Value(last_turn_id)},
                              {"config", json::Object{{"thread_unload_delay_secs", json::Value(std::uint64_t{0})}}}});
}

json::Value codex_skills_extra_roots(std::string_view skills_root) {
  // A text id cannot clash with the numeric ids of the other requests, so this one needs no number
  // from the caller.
  return request("skills/extraRoots/set", json::Value("orvo-computer-use-skill"),
                 json::Object{{"extraRoots", json::Array{json::Value(skills_root)}}});
}

// To let go of a fork, pass the id of the copy, not of the thread it came from.
json::Value codex_thread_unsubscribe(std::uint64_t id, std::string_view thread_id) {
  return request("thread/unsubscribe", json::Value(id), json::Object{{"threadId", json::Value(thread_id)}});
}

json::Value codex_thread_name_set(std::uint64_t id, std::string_view thread_id, std::string_view name) {
  return thread_change("thread/name/set", id, thread_id, "name", json::Value(name));
}

json::Value codex_title_initialize_request() {
  return request("initialize", json::Value(0),
                 json::Object{{"clientInfo", json::Object{{"name", "orvo-title"}, {"title", "Orvo Title"}, {"version", "0.1.0"}}},
                              {"capabilities", json::Object{{"experimentalApi", true}}}});
}

json::Value codex_title_thread_start(std::string_view cwd) {
  // With approvals set to never the child does not stop to ask, and the read-only sandbox keeps it
  // from changing the project. An ephemeral thread is not saved among Codex's sessions.
  return request("thread/start", json::Value(1),
                 json::Object{{"cwd", json::Value(cwd)},
                              {"approvalPolicy", "never"},
                              {"approvalsReviewer", "user"},
                              {"sandbox", "read-only"},
                              {"model", json::Value(kCodexTitleModel)},
                              {"serviceName", "orvo-title"},
                              {"baseInstructions", json::Value(kCodexTitleInstructions)},
                              {"developerInstructions", json::Value(kCodexTitleInstructions)},
                              {"ephemeral", true}});
}

json::Value codex_title_turn_start(std::string_view thread_id, std::string_view text) {
  // The schema allows one member, a title of 1 to 80 characters: {"title":"Fix login"} fits, while
  // an empty title or an extra member does not. The six-word limit stands only in the
  // instructions.
  json::Value schema = json::Object{
      {"type", "object"},
      {"properties",
       json::Object{{"title", json::Object{{"type", "string"}, {"minLength", json::Value(1)}, {"maxLength", json::Value(80)}}}}},
      {"required", json::Array{json::Value("title")}},
      {"additionalProperties", false}};
  // The policy is written out here instead of going through codex_policy and sandbox_policy_type,
  // hence the camel-case readOnly. The model is not repeated, since codex_title_thread_start has
  // set it for the thread.
  return request("turn/start", json::Value(2),
                 json::Object{{"threadId", json::Value(thread_id)},
                              {"input", text_input(text)},
                              {"approvalPolicy", "never"},
                              {"approvalsReviewer", "user"},
                              {"sandboxPolicy", json::Object{{"type", "readOnly"}}},
                              {"effort", "low"},
                              {"summary", "none"},
                              {"outputSchema", std::move(schema)}});
}

}  // namespace orvo::providers::codex
