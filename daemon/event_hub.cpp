/*
 * Numbers, logs and broadcasts session events, and keeps the connection registry, session owners
 * and cached responses under one hub lock. An event's body is written before the lock is taken;
 * under it, ownership is checked, the number given, and the shared text logged and queued on the
 * registered connections. Sends made there only collect wake-ups, which run when the Locked guard
 * is destroyed, after the unlock. A session must be claimed before its runtime's events are
 * accepted, and a claim by another runtime shuts out the earlier one.
 */
#include "daemon/event_hub.hpp"

#include <limits>

#include "daemon/event_forwarding.hpp"

namespace orvo::daemon {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stays at the maximum instead of wrapping to 0, where the replay's `sequence > start` test would
// skip new events.
std::uint64_t saturating_increment(std::uint64_t n) { return n == kMax ? n : n + 1; }

std::size_t message_bytes(const MessageText& text) { return text ? text->size() : 0; }

// A response that cannot be written as JSON (a payload path that is not
// UTF-8) is answered with the error instead, so that the requester hears.
MessageText response_text(const Uuid& request_id, ResponseOutcome& outcome) {
  auto text = share_server_message(ResponseMessage{.request_id = request_id, .outcome = outcome});
  if (text) return std::move(*text);
  outcome = ResponseOutcome::error("could not encode daemon response: " + text.error().message());
  return *share_server_message(ResponseMessage{.request_id = request_id, .outcome = outcome});
}

}  // namespace

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  // The bound is in bytes, not messages: message_bytes gives the cost of each one.
  return bounded_channel<MessageText>(kOutboundQueueBytes, message_bytes);
}

void HubState::broadcast_to_connections(const MessageText& message, std::optional<std::uint64_t> skip) {
  for (auto it = connections.begin(); it != connections.end();) {
    if (skip && it->first == *skip) {
      ++it;
      continue;
    }
    if (it->second.send(message, &wakes)) {
      ++it;
    } else {
      // A failed send ends the registration here. erase returns the next entry, so the iterator
      // must not be advanced again.
      it = connections.erase(it);
    }
  }
}

void HubState::broadcast_task_state_changed(std::uint64_t requester) {
  // The revision rises even when the message cannot be encoded and nothing is sent.
  revision = saturating_increment(revision);
  auto text = share_server_message(TaskStateChangedMessage{revision});
  if (text) broadcast_to_connections(*text, requester);
}

void HubState::erase_session_events(const Uuid& session_id) {
  // Keys sort by session first, so a session's entries are contiguous. The default runtime id
  // marks the start of that range, which relies on no runtime id sorting before it.
  const RuntimeKey first{session_id, Uuid()};
  auto erase_from = [&](auto& map) {
    auto it = map.lower_bound(first);
    while (it != map.end() && it->first.session_id == session_id) it = map.erase(it);
  };
  erase_from(sequences);
  erase_from(logs);
}

EventHub::EventHub() : epoch_(Uuid::new_v4()) {}

Result<void> EventHub::start_forwarding(protocol::RuntimeEventReceiver events, const Uuid& session_id,
                                        const Uuid& runtime_id) {
  // shared_from_this needs a hub already owned by a shared_ptr and throws otherwise.
  return spawn_event_forwarding(std::move(events),
                                ForwardingContext{.hub = shared_from_this(), .session_id = session_id, .runtime_id = runtime_id});
}

std::uint64_t EventHub::register_connection_with_replay(const std::vector<protocol::ReplayCursor>& resume_from,
                                                        OutboundSender outbound) {
  auto state = lock();
  for (const auto& [key, log] : state->logs) {
    // Numbers start at 1, so 0 replays the whole log. It stands when no cursor matches, as with a
    // cursor from another epoch, whose numbers belong to a different run. With 5, 6 and 7 logged,
    // a cursor at 6 replays only 7.
    std::uint64_t start = 0;
    for (const auto& cursor : resume_from) {
      if (cursor.session_id == key.session_id && cursor.runtime_id == key.runtime_id && cursor.epoch == epoch_) {
        start = cursor.sequence;
        break;
      }
    }
    for (const auto& event : log.events()) {
      // A client that is already gone misses nothing it could still see.
      if (event.sequence > start) state->replay_to(outbound, event.text);
    }
  }
  const std::uint64_t id = state->next_connection_id;
  state->next_connection_id = saturating_increment(id);
  state->connections.insert_or_assign(id, std::move(outbound));
  return id;
}

void EventHub::unregister_connection(std::uint64_t connection_id) {
  auto state = lock();
  // May find nothing to erase: a broadcast whose send failed has already removed the entry.
  state->connections.erase(connection_id);
}

std::size_t EventHub::connection_count() {
  auto state = lock();
  return state->connections.size();
}

void EventHub::claim_session(const Uuid& id, const Uuid& runtime_id) {
  auto state = lock();
  state->owners.insert_or_assign(id, runtime_id);
  // Clears the counters too, even when the same runtime claims again, so the next event is number
  // 1.
  state->erase_session_events(id);
}

void EventHub::release_session(const Uuid& id, const Uuid& runtime_id, bool only_if_owner) {
  auto state = lock();
  auto owner = state->owners.find(id);
  // Keeps a late release from wiping a successor: if A starts, B claims the session and A then
  // releases with only_if_owner, B's ownership and events stay.
  if (only_if_owner && (owner == state->owners.end() || owner->second != runtime_id)) return;
  if (owner != state->owners.end()) state->owners.erase(owner);
  state->erase_session_events(id);
}

// The guard is a temporary that lives to the end of the full expression, so the result is built
// before the lock is released.
MessageText EventHub::find_cached_response(const Uuid& request_id) { return lock()->responses.find(request_id); }

MessageText EventHub::cache_response(const Uuid& request_id, ResponseOutcome outcome) {
  auto text = response_text(request_id, outcome);  // written outside the lock
  cache_response_text(request_id, text);
  return text;
}

void EventHub::cache_response_text(const Uuid& request_id, MessageText text) {
  // The answers let go of are freed here, after the hub lock: some are
  // megabytes.
  auto dropped = lock()->responses.store(request_id, std::move(text));
}

namespace {

// The payload is written outside the hub lock; only the envelope with its
// number is written under it.
std::string event_body(std::string_view kind, const json::Value& payload) {
  auto body = serialize_event_body(kind, payload);
  // The failed event is replaced, not skipped: it is published as an "error" event and takes a
  // number like any other.
  if (!body) body = serialize_event_body("error", "could not encode daemon event: " + body.error().message());
  return std::move(*body);
}

}  // namespace

// The caller holds the hub lock and has checked owns(). A new pair's counter starts at 0, so its
// first event is 1. The counter is kept apart from the log, which sheds old entries: after 5000
// events the log holds 905 to 5000 and the next number is 5001.
std::uint64_t HubState::publish_locked(const RuntimeKey& key, const Uuid& epoch, std::string_view body) {
  auto& counter = sequences[key];
  counter = saturating_increment(counter);
  auto text = std::make_shared<const std::string>(
      event_message_text(key.session_id, key.runtime_id, epoch, counter, body));
  logs[key].append(LoggedEvent{.sequence = counter, .text = text});
  broadcast_to_connections(text);
  return counter;
}

bool HubState::owns(const RuntimeKey& key) const {
  auto owner = owners.find(key.session_id);
  return owner != owners.end() && owner->second == key.runtime_id;
}

std::optional<std::uint64_t> EventHub::publish_event(const RuntimeKey& key, std::string kind, json::Value payload) {
  const auto body = event_body(kind, payload);
  auto state = lock();
  // Checked under the same hold as the publish, so no claim or release can come between the two.
  if (!state->owns(key)) return std::nullopt;
  return state->publish_locked(key, epoch_, body);
}

std::size_t EventHub::publish_events(const RuntimeKey& key, std::span<const protocol::WireEvent> events) {
  std::vector<std::string> bodies;
  bodies.reserve(events.size());
  for (const auto& event : events) bodies.push_back(event_body_text(event.kind, event.payload));
  auto state = lock();
  // One check covers the whole batch, since ownership cannot change while the lock is held.
  if (!state->owns(key)) return 0;
  for (const auto& body : bodies) state->publish_locked(key, epoch_, body);
  return bodies.size();
}

void answer_request_with_error(const Uuid& request_id, OutboundSender outbound, EventHub& hub, std::string message) {
  if (request_id.is_nil()) return;
  MessageText text = hub.find_cached_response(request_id);
  if (text) {
    // The earlier answer wins over `message`, so a repeated id hears the same outcome; it is also
    // stored again.
    hub.cache_response_text(request_id, text);
  } else {
    text = hub.cache_response(request_id, ResponseOutcome::error(std::move(message)));
  }
  (void)outbound.send(std::move(text));
}

}  // namespace orvo::daemon#include "daemon/event_forwarding.hpp"

