#include "daemon/event_forwarding.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/thread.hpp"
#include "daemon/event_hub.hpp"
#include "daemon/spin_wait.hpp"
#include "json/writer.hpp"

namespace orvo::daemon {

namespace {

// The most events published under one hold of the hub lock: enough to
// spare most wake-ups, few enough that a response waits little for it.
constexpr std::size_t kBatchEvents = 64;
// Events less than this apart count as a stream.
constexpr auto kStreamingGap = std::chrono::microseconds(50);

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
  std::vector<protocol::WireEvent> batch;
  bool streaming = false;
  while (true) {
    std::optional<protocol::RuntimeEvent> event;
    // While events come close together, the next is looked for a moment
    // before sleeping: the sender is then spared a wake-up of this thread
    // for each of them. The channel is looked at now and then only, so that
    // its lock stays the sender's.
    if (streaming) {
      std::uint32_t turn = 0;
      (void)spin_wait_if_spare(
          [&] {
            if (++turn % 16 != 0) return false;
            auto next = events.try_recv();
            if (next) event = std::move(*next);
            return next.has_value() || next.error() != RecvError::empty;
          },
          kStreamingGap);
    }
    if (!event) {
      const auto waiting_since = std::chrono::steady_clock::now();
      event = events.recv();
      if (!event) return;
      streaming = std::chrono::steady_clock::now() - waiting_since < kStreamingGap;
    }
    // Events that are already waiting go out together: each connection is
    // then woken once for all of them rather than once per event.
    // They are taken under one hold of the channel's lock, which the
    // sender wants too.
    batch.clear();
    batch.push_back(to_wire(std::move(*event)));
    if (auto waiting = events.try_recv_batch(kBatchEvents - 1)) {
      for (auto& next : *waiting) batch.push_back(to_wire(std::move(next)));
    }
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
