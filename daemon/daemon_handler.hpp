#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "daemon/response_payload.hpp"
#include "protocol/client_message.hpp"

namespace orvo::daemon {

class EventHub;

// What a command runs with beside its request.
struct RequestContext {
  std::shared_ptr<EventHub> hub;
  Uuid session_id;
  Uuid runtime_id;
};

// What the server runs commands through; the daemon core implements it.
class DaemonHandler {
 public:
  virtual ~DaemonHandler() = default;
  // Runs one command on the calling thread, for as long as it takes; no
  // server lock is held meanwhile.
  virtual Result<ResponsePayload> handle(protocol::Request request, RequestContext context) = 0;
  // Stops every running session and terminal. Called once, by the accept
  // loop, when the daemon shuts down; cannot fail.
  virtual void shutdown() = 0;
};

// Stands in for the daemon core until the task runtime is built: every
// command fails, and there is nothing to stop.
class EmptyDaemonHandler final : public DaemonHandler {
 public:
  Result<ResponsePayload> handle(protocol::Request, RequestContext) override {
    return fail("the daemon core is not available");
  }
  void shutdown() override {}
};

}  // namespace orvo::daemon
