#include "daemon/event_forwarding.hpp"

#include <memory>

#include "base/thread.hpp"
#include "daemon/event_hub.hpp"

namespace orvo::daemon {

void forward_runtime_events(protocol::RuntimeEventReceiver events, RequestContext context) {
  const RuntimeKey key{context.session_id, context.runtime_id};
  while (auto event = events.recv()) {
    auto wire = protocol::convert_runtime_event(std::move(*event));
    if (!wire) {
      wire = protocol::WireEvent{"error", "could not encode daemon event: " + wire.error().message()};
    }
    (void)context.hub->publish_event(key, std::move(wire->kind), std::move(wire->payload));
  }
}

Result<void> spawn_event_forwarding(protocol::RuntimeEventReceiver events, RequestContext request) {
  auto owned = std::make_shared<protocol::RuntimeEventReceiver>(std::move(events));
  std::string name = "orvo-daemon-events-" + request.session_id.to_string();
  return context(spawn_thread(std::move(name),
                              [owned, request = std::move(request)]() mutable {
                                forward_runtime_events(std::move(*owned), std::move(request));
                              }),
                 "could not start daemon event forwarding thread");
}

}  // namespace orvo::daemon
