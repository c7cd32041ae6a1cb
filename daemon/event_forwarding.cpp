#include "daemon/event_forwarding.hpp"

#include <memory>
#include <vector>

#include "base/thread.hpp"
#include "daemon/event_hub.hpp"

namespace orvo::daemon {

namespace {

// The most events published under one hold of the hub lock.
constexpr std::size_t kBatchEvents = 256;

protocol::WireEvent to_wire(protocol::RuntimeEvent event) {
  auto wire = protocol::convert_runtime_event(std::move(event));
  if (!wire) return protocol::WireEvent{"error", "could not encode daemon event: " + wire.error().message()};
  return std::move(*wire);
}

}  // namespace

void forward_runtime_events(protocol::RuntimeEventReceiver events, RequestContext context) {
  const RuntimeKey key{context.session_id, context.runtime_id};
  std::vector<protocol::WireEvent> batch;
  while (auto event = events.recv()) {
    // Events that are already waiting go out together: each connection is
    // then woken once for all of them rather than once per event.
    batch.clear();
    batch.push_back(to_wire(std::move(*event)));
    while (batch.size() < kBatchEvents) {
      auto next = events.try_recv();
      if (!next) break;
      batch.push_back(to_wire(std::move(*next)));
    }
    (void)context.hub->publish_events(key, batch);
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
