// The task's model and reasoning effort, applied per agent: Cursor CLI
// through its model option when a value matches, else session/set_model;
// Fx through its options only; Grok Build and Kimi Code through
// session/set_model. Requests go one at a time, each answer awaited.

#include <algorithm>

#include "base/unicode.hpp"
#include "messages/lookup.hpp"
#include "providers/acp/model_options.hpp"
#include "providers/acp/session.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;
using protocol::ProviderKind;

namespace {

// The shared pointer in each answer step keeps this alive, as configure_acp_session returns before
// the first answer comes. The connection is held by reference and has to outlive those steps. Each
// route ends in one call of `done`, after an error too.
struct ConfigureRun {
  AcpConnection& connection;
  std::string session_id;
  std::string model;
  std::optional<std::string> effort;
  protocol::RuntimeEventSender events;
  ProviderKind agent;
  std::function<void()> done;
  json::Value options;  // the list in use: an array
  ModelOptionMatch match;
};
using Run = std::shared_ptr<ConfigureRun>;

// A choice that fails is told as an event, and `done` still runs, so whatever waits for the
// configuration is not left hanging.
void report(const Run& run, const std::string& error) {
  (void)run->events.send(rt::Error{messages::message_text("errors.select_model", {{"error", error}})});
  run->done();
}

json::Value config_params(const Run& run, const std::string& config_id, const std::string& value) {
  json::Value params{json::Object{}};
  params.insert("sessionId", run->session_id);
  params.insert("configId", config_id);
  params.insert("value", value);
  return params;
}

// A missing list, or one that is not an array, becomes an empty array. Callers store the result in
// run->options, where as_array() relies on an array; later lookups then just find nothing.
json::Value options_of(const json::Value& answer) {
  const auto* options = member(&answer, "configOptions");
  return options && options->is_array() ? *options : json::Value(json::Array{});
}

std::string option_id(const json::Value& option) {
  const auto* id = string_at(&option, "id");
  return id ? *id : std::string();
}

// Sets one option; `then` gets the answer's options.
void set_option(const Run& run, const std::string& config_id, const std::string& value,
                std::function<void(json::Value)> then) {
  run->connection.request("session/set_config_option", config_params(run, config_id, value),
                          [run, then = std::move(then)](RpcOutcome outcome) {
                            // An error ends the run: `then` is not called, so the settings that
                            // would have followed are not tried.
                            if (!outcome) return report(run, rpc_error_text(outcome.error()));
                            then(options_of(*outcome));
                          });
}

// ---------------------------------------------------------------- Cursor

bool fits_setting(const json::Value& option, int setting) {
  // `setting` is the step cursor_setting is at. Steps 0 and 2 share the category model_config and
  // are told apart by id, ignoring ASCII case; step 1 goes by category alone, whatever the id. An
  // option without a category fits none.
  const auto* category = string_at(&option, "category");
  if (!category) return false;
  const auto* id = string_at(&option, "id");
  switch (setting) {
    case 0: return *category == "model_config" && id && equals_ignore_ascii_case(*id, "thinking");
    case 1: return *category == "thought_level";
    default: return *category == "model_config" && id && equals_ignore_ascii_case(*id, "fast");
  }
}

// Thinking, thought level and fast, in this order, each from the options
// the previous answer gave.
void cursor_setting(const Run& run, int setting) {
  // The loop passes over settings that need no request. The first that needs one sends it and
  // returns, and its answer comes back in at setting + 1. With no thinking option and a differing
  // thought level, step 0 is skipped, step 1 is sent, and step 2 is looked at once that answer is
  // in.
  for (; setting < 3; ++setting) {
    const json::Value* option = nullptr;
    for (const auto& candidate : run->options.as_array()) {
      if (fits_setting(candidate, setting)) {
        option = &candidate;
        break;
      }
    }
    if (!option) continue;
    auto value = derive_model_config_value(*option, run->match, run->effort);
    if (!value) continue;
    // A value the agent already reports as current is not sent again; an option that reports none
    // is always set.
    if (const auto* current = string_at(option, "currentValue"); current && *current == *value) continue;
    // `option` points into run->options, which the answer replaces. Its id is copied out here, so
    // the step must capture only the run and the number.
    return set_option(run, option_id(*option), *value, [run, setting](json::Value options) {
      run->options = std::move(options);
      cursor_setting(run, setting + 1);
    });
  }
  run->done();
}

// The model is set before the other settings because its answer brings the list they are looked up
// in. `model_option` lies in run->options and is read only before that list is replaced.
void cursor_route(const Run& run, const json::Value& model_option) {
  set_option(run, option_id(model_option), run->match.value, [run](json::Value options) {
    run->options = std::move(options);
    cursor_setting(run, 0);
  });
}

// -------------------------------------------------------------------- Fx

void fx_model(const Run& run) {
  const auto* option = find_fx_model_option(run->options);
  if (!option) return report(run, "Fx did not advertise its model configuration");
  const auto values = select_option_values(*option);
  // The name must equal an offered value exactly; otherwise nothing is sent and the run ends with
  // an error.
  if (std::find(values.begin(), values.end(), run->model) == values.end())
    return report(run, "Fx did not advertise model " + run->model);
  set_option(run, option_id(*option), run->model, [run](json::Value) { run->done(); });
}

void fx_route(const Run& run) {
  // When a gateway switch is found it is set first, and the model is then looked up in the list
  // its answer gives, not in the one the run began with.
  auto gateway = find_fx_gateway_switch(run->options, run->model);
  if (!gateway) return fx_model(run);
  set_option(run, option_id(*gateway->option), gateway->value, [run](json::Value options) {
    run->options = std::move(options);
    fx_model(run);
  });
}

// ------------------------------------------------------------- set_model

void set_model_route(const Run& run) {
  auto params = build_set_model_params(run->session_id, run->model, run->effort, run->agent);
  run->connection.request("session/set_model", std::move(params), [run](RpcOutcome outcome) {
    if (!outcome) return report(run, rpc_error_text(outcome.error()));
    // Grok gets no second request: its effort was handed to build_set_model_params along with the
    // model.
    if (run->agent == ProviderKind::grok || !run->effort) return run->done();
    // The effort rides on an option of its own; whether the agent takes it
    // is not reported.
    const std::string config_id = run->agent == ProviderKind::kimi ? "thinking" : "mode";
    run->connection.request("session/set_config_option", config_params(run, config_id, *run->effort),
                            [run](RpcOutcome) { run->done(); });
  });
}

}  // namespace

void configure_acp_session(AcpConnection& connection, const std::optional<json::Value>& config_options,
                           const std::optional<std::string>& model, const std::optional<std::string>& effort,
                           const std::string& session_id, const protocol::RuntimeEventSender& events,
                           ProviderKind agent, std::function<void()> done) {
  // Without a model nothing is sent, even if an effort is given, and `done` runs inside this call.
  if (!model) return done();
  auto run = std::make_shared<ConfigureRun>(ConfigureRun{connection, session_id, *model, effort, events, agent,
                                                         std::move(done), json::Value(json::Array{}), {}});
  // Options that are absent or not an array leave the empty array in place, so the loops below
  // need no check.
  if (config_options && config_options->is_array()) run->options = *config_options;
  switch (agent) {
    case ProviderKind::cursor: {
      for (const auto& option : run->options.as_array()) {
        // The first option of the category "model" decides. If the model matches none of its
        // values, the search stops and session/set_model is used; a second model option is not
        // tried.
        if (const auto* category = string_at(&option, "category"); !category || *category != "model") continue;
        auto match = match_model_config_value(option, run->model);
        if (!match) break;
        run->match = std::move(*match);
        return cursor_route(run, option);
      }
      return set_model_route(run);
    }
    case ProviderKind::fx: return fx_route(run);
    default: return set_model_route(run);
  }
}

}  // namespace orvo::providers::acp
