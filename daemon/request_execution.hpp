#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/daemon_handler.hpp"
#include "daemon/event_hub.hpp"
#include "protocol/client_message.hpp"

namespace orvo::daemon {

// How a command touches the stored task state the clients' lists show.
enum class TaskStateClass { none, load, save, changed };

TaskStateClass task_state_class(const protocol::Command& command);

struct Execution {
  // The outcome of a command that ran now. Nothing when the answer came
  // from the response cache, which keeps only the response as sent: the
  // runtime worker changes nothing after a repeated request.
  std::optional<ResponseOutcome> outcome;
  bool ran() const { return outcome.has_value(); }
};

// Runs one request on the calling thread and answers the requester: from
// the response cache when its id is there; otherwise through the handler,
// with the session claim of start and openTerminal around it, the outcome
// cached and other clients told when stored task state changed. The nil
// request id runs its command but is neither cached nor answered.
Execution execute_request(protocol::Request request, OutboundSender outbound, std::uint64_t connection_id,
                          const std::shared_ptr<DaemonHandler>& handler, const std::shared_ptr<EventHub>& hub);

}  // namespace orvo::daemon
