#pragma once

#include "daemon/daemon_handler.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::daemon {

// Body of "orvo-daemon-events-<session id>": converts each event of one
// session runtime and publishes it through the hub, numbered within its
// runtime, for as long as the runtime owns its session. Ends when every
// sender of the channel is gone.
void forward_runtime_events(protocol::RuntimeEventReceiver events, RequestContext context);

// Starts forward_runtime_events on its own detached thread.
Result<void> spawn_event_forwarding(protocol::RuntimeEventReceiver events, RequestContext context);

}  // namespace orvo::daemon
