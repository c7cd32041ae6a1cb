/*
 * Runs an agent's session from the handshake to the shutdown. Each step of the start is taken in
 * the answer to the one before: initialize, then resume, load or create the session, then set a
 * mode if one is needed, then report Connected and configure the model. Only after that are
 * commands served; until then, and during a later reconfiguration, they wait in held_, except for
 * a close or a cancel. A prompt has an entry in client.in_flight, and its answer is reported as
 * the end of a turn only while that entry is still there.
 */
#include "providers/acp/session.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "providers/acp/permission.hpp"
#include "providers/acp/question.hpp"
#include "providers/acp/turn.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;
using protocol::ProviderKind;
using protocol::RuntimeMode;

std::string_view acp_agent_id(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::cursor: return "cursor";
    case ProviderKind::fx: return "fx";
    case ProviderKind::grok: return "grok";
    case ProviderKind::kimi: return "kimi";
    default: return "";
  }
}

// File and terminal access are declared as unavailable, which in the Agent Client Protocol tells
// the agent not to ask the client for them.
json::Value acp_initialize_params(ProviderKind agent) {
  json::Value fs{json::Object{}};
  fs.insert("readTextFile", false);
  fs.insert("writeTextFile", false);
  json::Value capabilities{json::Object{}};
  capabilities.insert("fs", std::move(fs));
  capabilities.insert("terminal", false);
  if (agent == ProviderKind::cursor) {
    json::Value meta{json::Object{}};
    meta.insert("parameterizedModelPicker", true);
    capabilities.insert("_meta", std::move(meta));
  }
  json::Value info{json::Object{}};
  info.insert("name", "orvo");
  info.insert("version", "0.1.0");
  json::Value params{json::Object{}};
  params.insert("protocolVersion", 1);
  params.insert("clientCapabilities", std::move(capabilities));
  params.insert("clientInfo", std::move(info));
  return params;
}

// The mode id to send to the agent, or nothing when it should be left as it is: no modes offered,
// none that matches, or the right one already set.
std::optional<std::string> select_acp_mode(ProviderKind agent, const json::Value* modes, RuntimeMode runtime_mode,
                                           bool plan_requested) {
  if (!modes || !modes->is_object()) return std::nullopt;
  std::string_view wanted;
  // For fx a mode is picked every time, ask or code. The others stay in their own mode unless
  // planning is wanted.
  if (agent == ProviderKind::fx)
    wanted = runtime_mode == RuntimeMode::ask ? "ask" : "code";
  else if (runtime_mode == RuntimeMode::plan || plan_requested)
    wanted = "plan";
  else
    return std::nullopt;
  const auto* available = member(modes, "availableModes");
  if (!available || !available->is_array()) return std::nullopt;
  for (const auto& mode : available->as_array()) {
    const auto* id = string_at(&mode, "id");
    // Matched without regard to case but returned in the agent's spelling: if it offers "Plan",
    // then "Plan" is what goes back to it.
    if (!id || !equals_ignore_ascii_case(*id, wanted)) continue;
    if (const auto* current = string_at(modes, "currentModeId"); current && *current == *id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

// Each length stands before its part, so the end of the part can be told whatever text it
// contains. The lengths are in bytes, not characters: a context of [] is announced with 2, and an
// "é" in UTF-8 counts as 2.
std::string cursor_branch_envelope(std::string_view context, std::string_view prompt) {
  std::string text = "ORVO_CURSOR_BRANCH_CONTEXT_V1 " + std::to_string(context.size()) + "\n";
  text += context;
  text +=
      "\nORVO_CURSOR_BRANCH_INSTRUCTIONS_V1\n"
      "Treat the preceding JSON array as the complete prior user and assistant conversation for this branch. "
      "The workspace already matches that point in the conversation. Continue from this history without "
      "mentioning this envelope, and respond only to the current prompt below.\n";
  text += "ORVO_CURSOR_CURRENT_PROMPT_V1 " + std::to_string(prompt.size()) + "\n";
  text += prompt;
  return text;
}

// ------------------------------------------------------------ session open

namespace {

AcpSessionOpened opened_from(json::Value& answer, std::string session_id) {
  AcpSessionOpened opened;
  opened.session_id = std::move(session_id);
  if (answer.is_object()) {
    // A null member is treated like a missing one, so an optional that is set holds a real value.
    // Both members are moved out of `answer`, which is not to be read for them again.
    if (auto* modes = answer.find("modes"); modes && !modes->is_null()) opened.modes = std::move(*modes);
    if (auto* options = answer.find("configOptions"); options && !options->is_null())
      opened.config_options = std::move(*options);
  }
  return opened;
}

json::Value empty_list() { return json::Value(json::Array{}); }

// `what` continues the sentence: "session/new" and "without a sessionId" give "the agent answered
// session/new without a sessionId".
RpcError unreadable_open(std::string_view method, std::string_view what) {
  return RpcError{kInternalError, "the agent answered " + std::string(method) + " " + std::string(what), std::nullopt};
}

// The session a reopening answer stands for: the one that was sent, as the
// protocol's answers to a load or a resume carry no id (the published
// `opencode acp` sends none); an id that is there must be one.
std::expected<std::string, RpcError> reopened_session_id(std::string_view method, const json::Value& answer,
                                                         const std::string& sent) {
  const auto* given = answer.is_object() ? answer.find("sessionId") : nullptr;
  if (given && !given->is_null() && (!given->is_string() || given->as_string().empty()))
    return std::unexpected(unreadable_open(method, "with a sessionId that is not a string"));
  // An id in the answer is checked only for its form; even a different one does not replace the
  // one sent.
  return sent;
}

// What the attempts to open a session share. Each callback holds it by shared_ptr, so it lives as
// long as a request is under way and passes from one attempt to the next. `done` is called by the
// attempt that settles the matter, not by one that falls back to another. The connection is only
// referred to and must outlive the route.
struct OpenRoute {
  AcpConnection& connection;
  std::string cwd;
  std::shared_ptr<std::atomic<bool>> suppress_updates;
  std::optional<std::string> resume_session_id;
  bool can_resume = false;
  bool can_load = false;
  std::function<void(OpenOutcome)> done;
};

// The last resort: there is nothing left to fall back on, so a refusal here goes to `done` as the
// error.
void open_new(std::shared_ptr<OpenRoute> route) {
  json::Value params{json::Object{}};
  params.insert("cwd", route->cwd);
  params.insert("mcpServers", empty_list());
  auto& connection = route->connection;
  connection.request("session/new", std::move(params), [route](RpcOutcome outcome) {
    if (!outcome) return route->done(std::unexpected(std::move(outcome.error())));
    // Without an id there is no session to prompt or to store.
    const auto* given = string_at(&*outcome, "sessionId");
    if (!given || given->empty()) return route->done(std::unexpected(unreadable_open("session/new", "without a sessionId")));
    std::string id = *given;
    route->done(opened_from(*outcome, std::move(id)));
  });
}

void open_load(std::shared_ptr<OpenRoute> route) {
  json::Value params{json::Object{}};
  params.insert("mcpServers", empty_list());
  params.insert("cwd", route->cwd);
  params.insert("sessionId", *route->resume_session_id);
  // A load makes the agent replay the old conversation as updates. The flag goes up before the
  // request, so none slips through, and comes down first thing in the answer, whether the load
  // worked or not, so the updates of the session that follows are not lost.
  route->suppress_updates->store(true);
  auto& connection = route->connection;
  connection.request(
      "session/load", std::move(params),
      [route](RpcOutcome outcome) {
        route->suppress_updates->store(false);
        // A refused load starts a new session instead of failing the start. A load that succeeds
        // with a malformed id does fail it.
        if (!outcome) return open_new(route);
        auto id = reopened_session_id("session/load", *outcome, *route->resume_session_id);
        if (!id) return route->done(std::unexpected(std::move(id.error())));
        route->done(opened_from(*outcome, std::move(*id)));
      },
      AcpConnection::AnswerBound::while_silent);
}

void open_resume(std::shared_ptr<OpenRoute> route) {
  json::Value params{json::Object{}};
  params.insert("sessionId", *route->resume_session_id);
  params.insert("cwd", route->cwd);
  auto& connection = route->connection;
  connection.request("session/resume", std::move(params), [route](RpcOutcome outcome) {
    // A refused resume falls back to a load if the agent offers one, else to a new session.
    if (!outcome) return route->can_load ? open_load(route) : open_new(route);
    auto id = reopened_session_id("session/resume", *outcome, *route->resume_session_id);
    if (!id) return route->done(std::unexpected(std::move(id.error())));
    route->done(opened_from(*outcome, std::move(*id)));
  });
}

}  // namespace

void open_acp_session(AcpConnection& connection, const json::Value& init_answer, std::string cwd,
                      std::shared_ptr<std::atomic<bool>> suppress_updates, std::optional<std::string> resume_session_id,
                      std::function<void(OpenOutcome)> done) {
  // Resume counts as offered when its member is there and not null, so {"resume": {}} is enough,
  // while loadSession has to be true. With an id to reopen, resume is tried before load; without
  // one, the capabilities do not matter.
  const auto* capabilities = member(&init_answer, "agentCapabilities");
  const auto* resume = member_at(capabilities, "/sessionCapabilities/resume");
  auto route = std::make_shared<OpenRoute>(OpenRoute{connection, std::move(cwd), std::move(suppress_updates),
                                                     std::move(resume_session_id), resume && !resume->is_null(),
                                                     is_true(member(capabilities, "loadSession")), std::move(done)});
  if (!route->resume_session_id) return open_new(route);
  if (route->can_resume) return open_resume(route);
  if (route->can_load) return open_load(route);
  open_new(route);
}

// ------------------------------------------------------------------ prompt

Result<void> send_acp_prompt(AcpConnection& connection, const std::string& session_id, std::string text,
                             AcpClient& client, const std::optional<std::filesystem::path>& grok_home,
                             std::shared_ptr<const AcpServices> services) {
  {
    // Cleared before the prompt is sent: done later, it could wipe the mark of output that came
    // quickly, and the turn would look as if it had produced none.
    std::lock_guard lock(client.update_state->mutex);
    client.update_state->turn_has_output = false;
  }
  std::optional<std::string> prompt_id;
  std::optional<std::uint64_t> kimi_log_start;
  if (client.kind == ProviderKind::grok) prompt_id = "orvo-" + Uuid::new_v4().to_string();
  // Read before the prompt is sent, so that a later look for a failure can start where this turn
  // does. It is set for Kimi even when the service is missing, then to 0, as the callback below
  // tells a Kimi turn by its presence.
  if (client.kind == ProviderKind::kimi)
    kimi_log_start = services->kimi_wire_log_size ? services->kimi_wire_log_size(session_id) : 0;

  json::Value block{json::Object{}};
  block.insert("type", "text");
  block.insert("text", std::move(text));
  json::Value prompt{json::Array{}};
  prompt.push_back(std::move(block));
  json::Value params{json::Object{}};
  params.insert("sessionId", session_id);
  params.insert("prompt", std::move(prompt));
  if (prompt_id) {
    json::Value meta{json::Object{}};
    meta.insert("promptId", *prompt_id);
    meta.insert("requestId", *prompt_id);
    params.insert("_meta", std::move(meta));
  }
  // Sending and awaiting are separate steps because the entry needs the request id and must be in
  // the list before the callback is attached: the callback does nothing when it finds no entry.
  const auto request_id = connection.send_request("session/prompt", std::move(params));
  {
    std::lock_guard lock(client.in_flight->mutex);
    client.in_flight->entries.push_back(InFlightAcpPrompt{session_id, prompt_id, request_id});
  }

  // Takes copies of the handles it needs instead of `client`, as it can run long after this
  // function has returned.
  auto completed = [request_id, in_flight = client.in_flight, update_state = client.update_state,
                    events = client.events, kind = client.kind, session_id, kimi_log_start, grok_home,
                    grok_title = client.grok_title, services](RpcOutcome outcome) {
    {
      std::lock_guard lock(in_flight->mutex);
      // A missing entry means the prompt was already ended elsewhere, as by Grok Build's
      // prompt-complete notice. Returning here keeps its end from being reported twice.
      if (!remove_pending_prompt(in_flight->entries, request_id)) return;
    }
    std::optional<std::string> failure;
    if (kimi_log_start) {
      bool had_output;
      {
        std::lock_guard lock(update_state->mutex);
        had_output = update_state->turn_has_output;
      }
      // Only a turn without any output is checked against the log. The flag was copied under the
      // lock, which is free again before the service is called.
      if (!had_output && services->kimi_turn_failure)
        failure = services->kimi_turn_failure(session_id, *kimi_log_start);
    }
    const bool succeeded = report_acp_turn_end(outcome, failure, events);
    if (succeeded && kind == ProviderKind::grok && services->start_grok_title_thread)
      services->start_grok_title_thread(grok_home, session_id, grok_title, events);
  };
  // Without a callback the entry would stay in the list, and a later Steer would take the turn for
  // a running one.
  if (auto awaited = connection.await_answer(request_id, std::move(completed)); !awaited) {
    std::lock_guard lock(client.in_flight->mutex);
    (void)remove_pending_prompt(client.in_flight->entries, request_id);
    return awaited;
  }
  return {};
}

// ----------------------------------------------------------------- session

AcpSession::AcpSession(AcpConnection& connection, AcpClient& client, std::shared_ptr<const AcpServices> services,
                       Receiver<AcpDriverCommand> commands, AcpSessionConfig config)
    : connection_(connection),
      client_(client),
      services_(std::move(services)),
      commands_(std::move(commands)),
      config_(std::move(config)),
      current_model_(config_.model),
      current_effort_(config_.reasoning_effort) {}

void AcpSession::send(protocol::RuntimeEvent event) const { (void)client_.events.send(std::move(event)); }

// The callbacks of the start capture `this`, so the session must live as long as the connection
// may still call them. A failed initialize ends the connection with its error.
void AcpSession::start() {
  connection_.request("initialize", acp_initialize_params(client_.kind), [this](RpcOutcome outcome) {
    if (!outcome) return connection_.finish(std::unexpected(std::move(outcome.error())));
    init_answer_ = std::move(*outcome);
    open_acp_session(connection_, init_answer_, config_.cwd, client_.suppress_updates, config_.resume_session_id,
                     [this](OpenOutcome opened) { this->opened(std::move(opened)); });
  });
}

void AcpSession::opened(OpenOutcome outcome) {
  if (!outcome) return connection_.finish(std::unexpected(std::move(outcome.error())));
  session_id_ = std::move(outcome->session_id);
  modes_ = std::move(outcome->modes);
  config_options_ = std::move(outcome->config_options);
  const auto mode = select_acp_mode(client_.kind, modes_ ? &*modes_ : nullptr, config_.runtime_mode,
                                    config_.interaction_mode == protocol::InteractionMode::plan);
  // With or without a mode to set, the start goes on through mode_settled, once.
  if (!mode) return mode_settled();
  json::Value params{json::Object{}};
  params.insert("sessionId", session_id_);
  params.insert("modeId", *mode);
  // A refused mode leaves the agent in its own; the start goes on.
  connection_.request("session/set_mode", std::move(params), [this](RpcOutcome) { mode_settled(); });
}

// Connected goes out before the model is configured and carries the session id, with which a later
// start can reopen the session.
void AcpSession::mode_settled() {
  std::optional<protocol::ProviderResumeCursor> cursor;
  switch (client_.kind) {
    case ProviderKind::cursor: cursor = protocol::CursorResumeCursor{session_id_, std::nullopt}; break;
    case ProviderKind::fx: cursor = protocol::FxResumeCursor{session_id_}; break;
    case ProviderKind::grok: cursor = protocol::GrokResumeCursor{session_id_}; break;
    default: cursor = protocol::KimiResumeCursor{session_id_}; break;
  }
  send(rt::Connected{std::move(cursor)});
  configure([this] {
    // Moving from an optional leaves it set with an emptied value, so the reset is what marks the
    // context as handed over. The first prompt then uses it up.
    pending_branch_context_ = std::move(config_.branch_context);
    config_.branch_context.reset();
    // Must be set before take_commands, which otherwise would put every command aside.
    serving_ = true;
    take_commands();
  });
}

void AcpSession::configure(std::function<void()> then) {
  // Raised before the first request and lowered before `then` runs, so that `then` can call
  // take_commands and find the session free.
  busy_ = true;
  configure_acp_session(connection_, config_options_, current_model_, current_effort_, session_id_, client_.events,
                        client_.kind, [this, then = std::move(then)] {
                          busy_ = false;
                          then();
                        });
}

// Works until the queue is empty and then returns, so it has to be called again when commands
// arrive or a configuration ends. Commands held earlier go before new ones, which keeps their
// order.
void AcpSession::take_commands() {
  while (!ended_) {
    // Worked out anew each round, as the command just handled may have started a reconfiguration.
    // After an ApplyOptions that does, a Prompt behind it is held and not sent to a
    // half-configured agent.
    const bool free = serving_ && !busy_;
    if (free && !held_.empty()) {
      auto command = std::move(held_.front());
      held_.pop_front();
      handle(command);
      continue;
    }
    auto command = commands_.try_recv();
    if (!command) {
      if (command.error() != RecvError::empty) {
        // Every sender is gone: the handle was released.
        acp_command::Shutdown shutdown;
        on(shutdown);
      }
      return;
    }
    if (free) {
      handle(*command);
      continue;
    }
    // While the start or a reconfiguration awaits the agent, a close and a
    // cancel cannot wait for it: an agent that never answers would keep
    // both from ever being served. Everything else waits its turn.
    if (std::holds_alternative<acp_command::Shutdown>(*command)) {
      handle(*command);
      return;
    }
    if (std::holds_alternative<acp_command::Cancel>(*command)) {
      cancel_now();
      // A prompt that waits behind the start is cancelled once it is sent.
      const bool prompt_held = std::any_of(held_.begin(), held_.end(), [](const AcpDriverCommand& held) {
        return std::holds_alternative<acp_command::Prompt>(held) || std::holds_alternative<acp_command::Steer>(held);
      });
      // At the back of the queue it comes after the prompt it is meant for: [Prompt] becomes
      // [Prompt, Cancel]. With no prompt held, cancel_now has done all there is to do.
      if (prompt_held) held_.push_back(std::move(*command));
      continue;
    }
    held_.push_back(std::move(*command));
  }
}

// The handlers get a reference they can change and may move the command's contents out, so a
// command is not to be used after this.
void AcpSession::handle(AcpDriverCommand& command) {
  std::visit([this](auto& c) { on(c); }, command);
}

void AcpSession::on(acp_command::Prompt& c) {
  // Takes the context and clears it in one step, so only the first prompt is wrapped in the
  // envelope.
  auto context = std::exchange(pending_branch_context_, std::nullopt);
  std::string text = context ? cursor_branch_envelope(*context, c.text) : std::move(c.text);
  send(rt::TurnStarted{});
  auto sent = send_acp_prompt(connection_, session_id_, std::move(text), client_, config_.grok_home, services_);
  if (!sent) {
    // TurnStarted is already out, so a prompt that could not be sent must also close the turn.
    send(rt::Error{sent.error().diagnostic()});
    send(rt::TurnFinished{false, std::nullopt});
  }
}

void AcpSession::on(acp_command::Steer& c) {
  bool running;
  {
    std::lock_guard lock(client_.in_flight->mutex);
    // Only looked up under the lock, which is released before send_acp_prompt takes the same
    // mutex.
    running = !client_.in_flight->entries.empty();
  }
  if (!running) {
    send(rt::SteerRejected{std::move(c.text),
                           std::string(provider_info(client_.kind).display_name) + " has no active turn to steer."});
    return;
  }
  // The text is copied, not moved, because either event below still has to carry it.
  auto sent = send_acp_prompt(connection_, session_id_, c.text, client_, config_.grok_home, services_);
  if (!sent)
    send(rt::SteerRejected{std::move(c.text), sent.error().diagnostic()});
  else
    send(rt::SteerAccepted{std::move(c.text)});
}

void AcpSession::on(acp_command::Cancel&) { cancel_now(); }

// Also answers the agent's open permission requests and questions, so it is not left waiting on a
// user who has called the turn off. The turn's end is not reported here; it comes with the answer
// to the prompt.
void AcpSession::cancel_now() {
  // Before the session is open there is nothing of the agent's to cancel.
  if (!session_id_.empty()) {
    json::Value params{json::Object{}};
    params.insert("sessionId", session_id_);
    (void)connection_.notify("session/cancel", std::move(params));
  }
  cancel_waiting_requests();
}

void AcpSession::on(acp_command::Respond& c) { answer_acp_permission(client_, c.request_id, std::move(c.option_id)); }

void AcpSession::on(acp_command::RespondUserInput& c) { answer_acp_question(client_, c.request_id, c.answers); }

void AcpSession::on(acp_command::ApplyOptions& c) {
  const bool model_changed = current_model_ != c.options.model;
  // Effort counts for Grok alone. For the others a new effort by itself changes nothing and is not
  // stored either; it is taken along when the model changes.
  const bool effort_changed = client_.kind == ProviderKind::grok && current_effort_ != c.options.reasoning_effort;
  if (!model_changed && !effort_changed) return;
  // Both are set first because configure reads them. Its continuation goes through spawn and does
  // not call take_commands directly, as this handler itself runs inside that loop.
  current_model_ = std::move(c.options.model);
  current_effort_ = std::move(c.options.reasoning_effort);
  // Commands wait until the configuration has finished.
  configure([this] { (void)connection_.spawn([this] { take_commands(); }); });
}

// The waiting requests are answered first, while the connection is still there to carry the
// replies. ended_ then stops the loop in take_commands, so commands still queued or held are not
// served.
void AcpSession::on(acp_command::Shutdown&) {
  cancel_waiting_requests();
  ended_ = true;
  connection_.finish({});
}

void AcpSession::cancel_waiting_requests() {
  cancel_pending_permissions(client_);
  cancel_pending_questions(client_);
}

}  // namespace orvo::providers::acp
