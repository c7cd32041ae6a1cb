/*
 * Compares the wanted options with the session's reported state and sends the harness what is
 * needed to close the gap. The model comes first, then the permission level, then Plan mode, and
 * the first failure ends the sequence. The model is selected whenever one is given, while the
 * other two are skipped if `projections` already shows the wanted value.
 */
#include "providers/deepseek/options.hpp"

#include "providers/common/json_access.hpp"
#include "providers/deepseek/rpc.hpp"
#include "providers/deepseek/slash.hpp"

namespace orvo::providers::deepseek {

namespace {

// Requires options.model to be set. A name is split at its first slash, so "a/b/c" gives provider
// "a" and model "b/c". A name without a slash is taken as a model of the session's current
// provider, which costs an extra session.models call.
Result<void> select_deepseek_model(std::uint16_t port, std::string_view session_id, const SessionOptions& options) {
  const auto& model = *options.model;
  std::string provider, model_id;
  if (const auto slash = model.find('/'); slash != std::string::npos) {
    provider = model.substr(0, slash);
    model_id = model.substr(slash + 1);
  } else {
    json::Value params{json::Object{}};
    params.insert("sessionId", session_id);
    const auto models = ORVO_TRY(call_deepseek_rpc(port, "session.models", std::move(params)));
    const auto* current = string_at(&models, "/current/provider");
    if (!current) return fail("DeepSeek Harness returned no current model provider");
    provider = *current;
    model_id = model;
  }
  json::Value params{json::Object{}};
  params.insert("sessionId", session_id);
  params.insert("provider", provider);
  params.insert("model", model_id);
  if (options.reasoning_effort) params.insert("reasoningEffort", *options.reasoning_effort);
  ORVO_TRY(call_deepseek_rpc(port, "session.selectModel", std::move(params)));
  return {};
}

// Runs `line`; a result the harness reports as failed becomes "{what}
// command failed: {text}".
Result<void> run_option_command(std::uint16_t port, std::string_view session_id, std::string_view line,
                                std::string_view what) {
  const auto result = ORVO_TRY(execute_deepseek_command(port, session_id, line));
  if (!result.success) return fail(std::string(what) + " command failed: " + result.text.value_or(""));
  return {};
}

}  // namespace

Result<void> apply_deepseek_session_options(std::uint16_t port, std::string_view session_id,
                                            const SessionOptions& options, const json::Value* projections,
                                            const std::unordered_set<std::string>& command_names) {
  if (options.model) ORVO_TRY_VOID(select_deepseek_model(port, session_id, options));

  const std::string level =
      options.mode == protocol::RuntimeMode::full_access ? "danger-full-access" : "workspace-write";
  const auto* current = projections ? string_at(projections, "/permissions/currentValue") : nullptr;
  // Without projections, or without a string in them, the current level is unknown and the command
  // is sent anyway.
  if (!current || *current != level)
    ORVO_TRY_VOID(run_option_command(port, session_id, "/permission " + level, "permission"));

  const bool wanted =
      options.mode == protocol::RuntimeMode::plan || options.interaction_mode == protocol::InteractionMode::plan;
  // Has three states: empty means no boolean plan state was reported, which is not the same as a
  // reported false.
  std::optional<bool> active;
  if (const auto* value = projections ? member_at(projections, "/plan/active") : nullptr; value && value->is_bool())
    active = value->as_bool();
  const bool pending = projections && is_true(member_at(projections, "/plan/pending"));
  // With neither a plan command nor a reported state, wanting Plan mode is an error, and not
  // wanting it needs no work.
  if (!command_names.contains("plan")) {
    if (wanted && !active) return fail("the selected Harness agent preset does not support Plan mode");
    if (!active) return {};
  }
  // With `pending` true the command is sent even when the reported state matches. Otherwise wanted
  // true with active false sends "/plan", and wanted true with active true sends nothing.
  if (pending || !active || *active != wanted)
    ORVO_TRY_VOID(run_option_command(port, session_id, wanted ? "/plan" : "/plan off", "plan"));
  return {};
}

}  // namespace orvo::providers::deepseek
