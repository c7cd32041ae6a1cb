/*
 * Turns a task's start options into an open session by checking the resume cursor, obtaining a
 * server and then sending it HTTP requests: POST creates a session, PATCH sets its permission
 * rules, GET reads its recent messages. The cursor is checked before a server is taken, and the
 * rules are in place before Connected is sent. An error up to the PATCH ends the open, while a
 * failed message read only leaves the model to the start options.
 */
#include "providers/opencode/launch.hpp"

#include <chrono>

#include "base/thread.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/local_http.hpp"
#include "providers/opencode/ids.hpp"
#include "providers/opencode/permissions.hpp"

namespace orvo::providers::opencode {

namespace {

using protocol::InteractionMode;
using protocol::RuntimeMode;

// Limits each request on its own, so the three requests of a new session may together wait about
// 30 seconds, on top of the server's start.
constexpr std::chrono::seconds kLaunchLimit{10};

// Fills computer_use only on the Computer Use path. The caller passes the session's own field, so
// the set-up's runtime is held by the session.
Result<std::shared_ptr<OpenCodeServer>> open_server(const DriverStartOptions& options,
                                                    const protocol::RuntimeEventSender& events,
                                                    const OpenCodeLaunchContext& context,
                                                    std::optional<OpenCodeComputerUse>& computer_use) {
  if (!options.computer_use_enabled) {
    auto& pool = context.pool ? *context.pool : opencode_server_pool();
    return pool.acquire(options.binary, options.cwd);
  }
  // Calling an empty std::function would throw, so a missing set-up becomes an ordinary error
  // here.
  if (!context.computer_use) return fail("Computer Use helper is missing from this Orvo build");
  computer_use = ORVO_TRY(context.computer_use(events));
  // Outside the pool: this server serves this task alone.
  return start_opencode_server(options.binary, options.cwd,
                               {{"OPENCODE_CONFIG_CONTENT", computer_use->config_text},
                                {"ORVO_COMPUTER_USE_SERVER", computer_use->helper.string()},
                                {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY", computer_use->process_dir.string()}},
                               context.private_server_timings);
}

}  // namespace

std::string_view opencode_agent_name(RuntimeMode mode, InteractionMode interaction) {
  // Full access with the plan interaction still gives "plan". Both results are string literals, so
  // the returned view never dangles.
  return mode == RuntimeMode::plan || interaction == InteractionMode::plan ? "plan" : "build";
}

// The agent picks the branch before the mode does: full_access with agent "plan" gives one rule,
// bash allowed, and not the "*" rule that full_access with "build" gets.
json::Value opencode_permission_rules(RuntimeMode mode, std::string_view agent) {
  const bool allow_all = mode == RuntimeMode::auto_ || mode == RuntimeMode::full_access;
  json::Array rules;
  if (agent == "plan") {
    rules.push_back(build_opencode_permission_rule("bash", allow_all ? "allow" : "ask"));
  } else if (allow_all) {
    rules.push_back(build_opencode_permission_rule("*", "allow"));
  } else {
    rules.push_back(build_opencode_permission_rule("bash", "ask"));
    // For the build agent, auto_accept_edits relaxes edits alone; bash still asks.
    rules.push_back(build_opencode_permission_rule("edit", mode == RuntimeMode::auto_accept_edits ? "allow" : "ask"));
  }
  return json::Value(std::move(rules));
}

// Walks from the back of the array, taking the last element as the newest. For [assistant A with
// tokens, assistant B without], B is remembered as newest but A is chosen, so model and tokens
// come from the same message.
OpenCodeMessageScan scan_opencode_messages(const json::Value& answer) {
  OpenCodeMessageScan scan;
  if (!answer.is_array()) return scan;
  const auto& messages = answer.as_array();
  const json::Value* newest = nullptr;
  const json::Value* chosen = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* info = member(&*it, "info");
    if (!info || !info->is_object()) continue;
    const auto* role = string_at(info, "role");
    if (!role || *role != "assistant") continue;
    if (!newest) newest = info;
    if (auto tokens = read_opencode_context_tokens(*info)) {
      chosen = info;
      scan.tokens = tokens;
      break;
    }
  }
  if (!chosen) chosen = newest;
  // With no assistant message, chosen stays false, which tells the caller to use the model of the
  // start options.
  if (!chosen) return scan;
  scan.chosen = true;
  const auto* provider = string_at(chosen, "providerID");
  const auto* model = string_at(chosen, "modelID");
  // Needs both parts. If one is missing the model stays empty while chosen is true, and the caller
  // then sets an empty model rather than options.model.
  if (provider && model) scan.model = *provider + "/" + *model;
  return scan;
}

Result<OpenCodeSession> open_opencode_session(const DriverStartOptions& options,
                                              const protocol::RuntimeEventSender& events,
                                              const OpenCodeLaunchContext& context) {
  // Settled before any server is acquired, so a bad cursor fails without starting a process.
  std::optional<std::string> resume_id;
  if (options.provider_cursor) {
    const auto* own = std::get_if<protocol::OpenCodeResumeCursor>(&*options.provider_cursor);
    if (!own) {
      const auto& info = provider_info(cursor_provider(*options.provider_cursor));
      return fail("cannot resume OpenCode from a " + std::string(info.display_name) + " cursor");
    }
    // An empty session ID is no error: resume_id stays unset and a new session is created.
    if (!own->session_id.empty()) {
      if (!is_opencode_id(own->session_id, "ses"))
        return fail("invalid OpenCode resume cursor: its session ID is not an OpenCode session ID");
      resume_id = own->session_id;
    }
  }

  OpenCodeSession session;
  // From here on, an error return destroys session and with it this holder's share of the server.
  session.server = ORVO_TRY(open_server(options, events, context, session.computer_use));
  session.agent = std::string(opencode_agent_name(options.mode, options.interaction_mode));
  const auto& server = *session.server;

  if (resume_id) {
    // A resumed session is not looked up first; the PATCH below is the first request to name it.
    session.session_id = std::move(*resume_id);
  } else {
    json::Value body{json::Object{}};
    body.insert("agent", session.agent);
    auto created = server.request("POST", "/session", &body, kLaunchLimit);
    if (!created) return fail(std::move(created.error()).context("could not open an OpenCode session"));
    const auto* id = created->is_object() ? string_at(&*created, "id") : nullptr;
    if (!id) return fail("OpenCode returned no session ID");
    if (!is_opencode_id(*id, "ses")) return fail("OpenCode returned an invalid session ID");
    session.session_id = *id;
  }

  const auto encoded_id = percent_encode_path_segment(session.session_id);
  json::Value permissions{json::Object{}};
  // Sent for resumed sessions too, so the rules follow this start's mode and agent rather than
  // those of an earlier run.
  permissions.insert("permission", opencode_permission_rules(options.mode, session.agent));
  if (auto patched = server.request("PATCH", "/session/" + encoded_id, &permissions, kLaunchLimit); !patched)
    return fail(std::move(patched.error()).context("could not configure OpenCode session permissions"));

  (void)events.send(protocol::runtime_event::Connected{
      protocol::ProviderResumeCursor{protocol::OpenCodeResumeCursor{session.session_id}}});

  session.model_state = std::make_shared<OpenCodeModelState>();
  OpenCodeMessageScan scan;
  if (auto messages = server.request("GET", "/session/" + encoded_id + "/message?limit=20", nullptr, kLaunchLimit))
    scan = scan_opencode_messages(*messages);
  if (scan.chosen) {
    session.model_state->set_current_model(scan.model);
    if (scan.tokens) (void)events.send(protocol::runtime_event::UsageUpdated{scan.tokens, std::nullopt});
  } else {
    session.model_state->set_current_model(options.model);
  }

  // The thread owns copies of the sender and endpoint and a share of the model state, so it can
  // outlast this call. Holding the endpoint instead of the server means the lookup does not keep
  // the process alive.
  ORVO_TRY_VOID(spawn_thread("orvo-opencode-usage-metadata",
                             [events = events, state = session.model_state, endpoint = server.endpoint(),
                              timings = context.limit_timings]() mutable {
                               fetch_opencode_context_limit(std::move(events), std::move(state),
                                                            std::move(endpoint), timings);
                             }));
  return session;
}

}  // namespace orvo::providers::opencode
