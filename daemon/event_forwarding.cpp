#include "daemon/event_forwarding.hpp"

#include <memory>
#include <vector>

#include "base/stream_receiver.hpp"
#include "base/thread.hpp"
#include "daemon/event_hub.hpp"
#include "json/writer.hpp"

namespace orvo::daemon {

namespace {

protocol::WireEvent to_wire(protocol::RuntimeEvent event) {
  auto wire = protocol::convert_runtime_event(std::move(event));
  if (!wire) {
    json::Writer message;
    message.string("could not encode daemon event: " + wire.error().message());
    return protocol::WireEvent{"error", message.text()};
  }
  return std::move(*wire);
}

}  // namespace

void forward_runtime_events(protocol::RuntimeEventReceiver events, ForwardingContext context) {
  const RuntimeKey key{context.session_id, context.runtime_id};
  // Events already waiting go out together: each connection is then woken
  // once for all of them rather than once per event.
  StreamReceiver<protocol::RuntimeEvent> stream(events);
  std::vector<protocol::RuntimeEvent> taken;
  std::vector<protocol::WireEvent> batch;
  while (stream.next(taken)) {
    batch.clear();
    for (auto& event : taken) batch.push_back(to_wire(std::move(event)));
    (void)context.hub->publish_events(key, batch);
  }
}

Result<void> spawn_event_forwarding(protocol::RuntimeEventReceiver events, ForwardingContext request) {
  auto owned = std::make_shared<protocol::RuntimeEventReceiver>(std::move(events));
  std::string name = "orvo-daemon-events-" + request.session_id.to_string();
  return spawn_thread(std::move(name), [owned, request = std::move(request)]() mutable {
    // Every event of the session waits for this thread, which works
    // briefly per wake: a busy machine should not keep it waiting a slice.
    prefer_prompt_wakeups();
    forward_runtime_events(std::move(*owned), std::move(request));
  });
}

}  // namespace orvo::daemon
