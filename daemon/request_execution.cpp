#include "daemon/request_execution.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "protocol/version.hpp"

namespace orvo::daemon {

namespace {

bool claims_session(const protocol::Command& command) {
  return std::holds_alternative<protocol::command::Start>(command) ||
         std::holds_alternative<protocol::command::OpenTerminal>(command);
}

// Whether a load or save outcome shows the clients' task lists a change.
// A taskState payload refills the snapshot (never a change); a
// taskStateSaved payload, with the projects of the saveTaskState request,
// updates it and is a change when any entry was new or differed. Any other
// outcome leaves the snapshot alone.
bool update_task_list(HubState& state, TaskStateClass kind, const ResponseOutcome& outcome,
                      const std::vector<protocol::Project>& saved_projects) {
  if (!outcome.is_ok()) return false;
  if (kind == TaskStateClass::load) {
    if (const auto* loaded = std::get_if<protocol::TaskStatePayload>(&outcome.payload())) state.task_list.load(*loaded);
    return false;
  }
  const auto* saved = std::get_if<protocol::TaskStateSavedPayload>(&outcome.payload());
  return saved != nullptr && state.task_list.save(saved_projects, saved->sessions);
}

std::string failure_text(const std::exception& e) { return fmt::format("daemon request failed: {}", e.what()); }

template <class Run>
ResponseOutcome guarded_outcome(Run run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return ResponseOutcome::error(failure_text(e));
  } catch (...) {
    return ResponseOutcome::error("daemon request failed");
  }
}

}  // namespace

TaskStateClass task_state_class(const protocol::Command& command) {
  using namespace protocol::command;
  if (std::holds_alternative<LoadTaskState>(command)) return TaskStateClass::load;
  if (std::holds_alternative<SaveTaskState>(command)) return TaskStateClass::save;
  if (std::holds_alternative<RemoveSession>(command) || std::holds_alternative<ForkSessionFromResponse>(command) ||
      std::holds_alternative<RewindSessionToMessage>(command)) {
    return TaskStateClass::changed;
  }
  return TaskStateClass::none;
}

Execution execute_request(protocol::Request request, OutboundSender outbound, std::uint64_t connection_id,
                          const std::shared_ptr<DaemonHandler>& handler, const std::shared_ptr<EventHub>& hub) {
  const Uuid request_id = request.request_id;
  const Uuid session_id = request.session_id;
  const Uuid runtime_id = request.runtime_id;
  const TaskStateClass task_state = task_state_class(request.command);
  const bool claiming = claims_session(request.command);

  if (!request_id.is_nil()) {
    if (auto cached = hub->find_cached_response(request_id)) {
      (void)outbound.send(std::move(cached));
      return {};
    }
  }

  // The handler takes the request; the save's projects are compared after.
  std::vector<protocol::Project> saved_projects;
  if (const auto* save = std::get_if<protocol::command::SaveTaskState>(&request.command)) saved_projects = save->projects;

  // Before the handler runs, so that the events of the runtime it starts
  // pass the ownership check from the first one on.
  if (claiming) hub->claim_session(session_id, runtime_id);

  // A command that throws (an allocation that failed, say) still answers
  // its request, and the daemon goes on.
  auto made = guarded_outcome([&] {
    auto result = handler->handle(std::move(request),
                                  RequestContext{.hub = hub, .session_id = session_id, .runtime_id = runtime_id});
    return result ? ResponseOutcome::ok(std::move(*result)) : ResponseOutcome::error(result.error().message());
  });

  MessageText response;
  if (!request_id.is_nil()) {
    // A payload that cannot be written (a path that is not UTF-8) would
    // otherwise drop the message and close the connection on every retry;
    // the requester hears the writer's error instead, and so does a repeat.
    // So does one too large for the client to take: the connection would
    // drop it as too slow.
    Result<MessageText> text = fail("response was not written");
    try {
      text = share_server_message(ResponseMessage{.request_id = request_id, .outcome = made});
      if (text && (*text)->size() > protocol::kMessageByteLimit) {
        text = fail(fmt::format("response is too large to send ({} bytes)", (*text)->size()));
      }
    } catch (const std::exception& e) {
      text = fail(failure_text(e));
    }
    if (text) {
      response = std::move(*text);
    } else {
      made = ResponseOutcome::error(text.error().message());
    }
  }
  if (!request_id.is_nil()) {
    if (response) {
      hub->cache_response_text(request_id, response);
    } else {
      response = hub->cache_response(request_id, made);
    }
  }
  if (claiming && !made.is_ok()) hub->release_session(session_id, runtime_id, true);

  if (task_state != TaskStateClass::none) {
    auto state = hub->lock();
    bool changed = task_state == TaskStateClass::changed ? made.is_ok()
                                                         : update_task_list(*state, task_state, made, saved_projects);
    if (changed) state->broadcast_task_state_changed(connection_id);
  }

  // The taskStateChanged notices are queued before the response.
  if (response) (void)outbound.send(std::move(response));
  return {std::move(made)};
}

}  // namespace orvo::daemon
