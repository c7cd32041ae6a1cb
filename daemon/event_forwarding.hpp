#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::daemon {

class EventHub;

// The hub a runtime's events go to, and the runtime they belong to.
struct ForwardingContext {
  std::shared_ptr<EventHub> hub;
  Uuid session_id;
  Uuid runtime_id;
};

// Body of "orvo-daemon-events-<session id>": converts each event of one
// session runtime and publishes it through the hub, numbered within its
// runtime, for as long as the runtime owns its session. Ends when every
// sender of the channel is gone.
void forward_runtime_events(protocol::RuntimeEventReceiver events, ForwardingContext context);

// Starts forward_runtime_events on its own detached thread; the error is
// the system's, with no context of its own.
Result<void> spawn_event_forwarding(protocol::RuntimeEventReceiver events, ForwardingContext context);

}  // namespace orvo::daemon
