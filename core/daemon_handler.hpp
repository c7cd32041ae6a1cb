#pragma once

// The seam between the server and the daemon core: what the server runs
// commands through, and the one thing the core needs of the server's event
// hub. The core never includes the server; the server implements the hub
// handle and hands it over with every request.

#include <memory>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "protocol/client_message.hpp"
#include "protocol/response_payload.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::core {

// The server's event hub as the core sees it. Thread-safe; outlives every
// forwarding it started.
class RuntimeEventHub {
 public:
  virtual ~RuntimeEventHub() = default;
  // Starts the detached thread "orvo-daemon-events-<session id>" that
  // publishes the runtime's events to every client, numbered within the
  // runtime, until every sender of the channel is gone. Fails only when the
  // thread cannot be started.
  virtual Result<void> start_forwarding(protocol::RuntimeEventReceiver events, const Uuid& session_id,
                                        const Uuid& runtime_id) = 0;
};

// What a command runs with beside its request.
struct RequestContext {
  std::shared_ptr<RuntimeEventHub> hub;
  Uuid session_id;
  Uuid runtime_id;
};

// What the server runs commands through; the daemon core implements it.
class DaemonHandler {
 public:
  virtual ~DaemonHandler() = default;
  // Runs one command on the calling thread, for as long as it takes; no
  // server lock is held meanwhile.
  virtual Result<protocol::ResponsePayload> handle(protocol::Request request, RequestContext context) = 0;
  // Stops every running session and terminal. Called once, by the accept
  // loop, when the daemon shuts down; cannot fail.
  virtual void shutdown() = 0;
};

}  // namespace orvo::core
