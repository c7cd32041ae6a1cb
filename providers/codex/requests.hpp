#pragma once

// The JSON-RPC messages the writer sends the app-server. None carries
// "jsonrpc"; members stand in the order the app-server is given them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/codex/driver.hpp"

namespace orvo::providers::codex {

json::Value codex_initialize_request();
json::Value codex_initialized_notification();

// The folder that holds the Computer Use skill, registered before the
// thread opens; its id is a text of its own.
json::Value codex_skills_extra_roots(std::string_view skills_root);

// "thread/resume" when `resume_thread_id` is given, else "thread/start";
// always id 1.
struct CodexThreadRequest {
  std::string cwd;
  CodexPolicy policy;
  std::optional<std::string> resume_thread_id;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
};
json::Value codex_thread_request(const CodexThreadRequest& request);

// The options a turn is started with.
struct CodexTurnOptions {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
};
json::Value codex_turn_start(std::uint64_t id, std::string_view thread_id, std::string_view text,
                             const CodexPolicy& policy, const CodexTurnOptions& options);
json::Value codex_turn_steer(std::uint64_t id, std::string_view thread_id, std::string_view turn_id,
                             std::string_view text);
json::Value codex_turn_interrupt(std::uint64_t id, std::string_view thread_id, std::string_view turn_id);

// The answer to an approval request: the option id as the decision,
// unchanged; the request id as `codex_request_id_value` gives it.
json::Value codex_approval_answer(std::string_view request_id, std::string_view option_id);

// The answer to a question request: one member per question id in list
// order; a repeated id keeps its first place and its last answers.
json::Value codex_user_input_answer(std::string_view request_id,
                                    const std::vector<protocol::UserInputAnswer>& answers);

// The refusal of a server request this driver does not serve.
json::Value codex_method_not_found(json::Value id);

// "thread/goal/get" or "thread/goal/clear" of one thread.
json::Value codex_goal_request(std::uint64_t id, std::string_view method, std::string_view thread_id);

// The params of "thread/goal/set": the thread, then the objective and the
// status, each only when given.
json::Object codex_goal_set_params(std::string_view thread_id, const std::optional<std::string>& objective,
                                   const std::optional<protocol::ThreadGoalStatus>& status);
json::Value codex_goal_set(std::uint64_t id, json::Object params);

// One page of at most 100 terminals, from the start.
json::Value codex_terminals_list(std::uint64_t id, std::string_view thread_id);
json::Value codex_terminal_terminate(std::uint64_t id, std::string_view thread_id, std::string_view process_id);

// The requests that change the thread itself.
json::Value codex_thread_rollback(std::uint64_t id, std::string_view thread_id, std::uint64_t turns);
// Drops `before_turn_id` and every later turn from the thread's history;
// what Codex offers where it no longer knows "thread/rollback".
json::Value codex_thread_revert(std::uint64_t id, std::string_view thread_id, std::string_view before_turn_id);
json::Value codex_thread_fork(std::uint64_t id, std::string_view thread_id, std::string_view last_turn_id);
// Lets go of a thread this app-server loaded, such as a fork's copy.
json::Value codex_thread_unsubscribe(std::uint64_t id, std::string_view thread_id);
json::Value codex_thread_name_set(std::uint64_t id, std::string_view thread_id, std::string_view name);

// The conversation of a title child: its own client name, an ephemeral
// read-only thread, one turn under a JSON output schema.
inline constexpr std::string_view kCodexTitleModel = "gpt-5.6-luna";
inline constexpr std::string_view kCodexTitleInstructions =
    "Generate a concise title for the user's coding task. Return only a plain title of at most six words. Do not "
    "use tools, quotes, markdown, labels, or ending punctuation.";
json::Value codex_title_initialize_request();
json::Value codex_title_thread_start(std::string_view cwd);
json::Value codex_title_turn_start(std::string_view thread_id, std::string_view text);

}  // namespace orvo::providers::codex
