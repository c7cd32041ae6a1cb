#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "core/daemon_handler.hpp"
#include "daemon/delivery.hpp"
#include "daemon/response_cache.hpp"
#include "daemon/server_message.hpp"
#include "daemon/task_list.hpp"
#include "json/value.hpp"
#include "protocol/replay_cursor.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::daemon {

// A connection's outbound queue holds written messages, shared.
using OutboundSender = Sender<MessageText>;
using OutboundReceiver = Receiver<MessageText>;

// The most bytes of messages that may wait for one connection: a client that
// reads slower than its messages come is dropped beyond it, and catches up
// through its replay cursors when it reconnects.
inline constexpr std::size_t kOutboundQueueBytes = 64 * 1024 * 1024;

// A connection's outbound queue, bounded by kOutboundQueueBytes.
std::pair<OutboundSender, OutboundReceiver> make_outbound_queue();

// One runtime of one session: events are numbered and buffered per pair.
// Ordered by session first, so that all runtimes of a session sit together.
struct RuntimeKey {
  Uuid session_id;
  Uuid runtime_id;
  friend auto operator<=>(const RuntimeKey&, const RuntimeKey&) = default;
};

// One buffered event: its number and its message as sent.
struct LoggedEvent {
  std::uint64_t sequence = 0;
  MessageText text;
};

// The buffered events of one pair, oldest first, sequences increasing.
class RuntimeEventLog {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void append(LoggedEvent event) {
    events_.push_back(std::move(event));
    while (events_.size() > kCapacity) events_.pop_front();
  }
  const std::deque<LoggedEvent>& events() const { return events_; }

 private:
  std::deque<LoggedEvent> events_;
};

// Everything the hub lock guards. Reached only through EventHub::lock().
struct HubState {
  ResponseCache responses;
  std::map<std::uint64_t, OutboundSender> connections;
  // Which runtime owns a session (or terminal) id: the last start or
  // openTerminal that claimed it.
  std::unordered_map<Uuid, Uuid> owners;
  std::map<RuntimeKey, std::uint64_t> sequences;  // the last number given
  std::map<RuntimeKey, RuntimeEventLog> logs;
  TaskListSnapshot task_list;
  std::uint64_t next_connection_id = 0;
  std::uint64_t revision = 0;
  // Connections to wake once the lock is released: a connection is never
  // woken under the hub lock.
  DeferredWakeups wakes;

  // The same bytes to every registered connection but `skip`; a connection
  // whose queue has lost its receiver (or overflowed) leaves the registry.
  void broadcast_to_connections(const MessageText& message, std::optional<std::uint64_t> skip = std::nullopt);
  // Queues a logged event on one connection, its wake-up deferred. The log
  // holds the text anyway, so a replay does not count against the queue's
  // bound: a client with a long replay is not dropped for it at once.
  void replay_to(const OutboundSender& outbound, const MessageText& message) {
    (void)outbound.send_uncounted(message, &wakes);
  }
  // Raises the revision and tells every connection but the requester.
  void broadcast_task_state_changed(std::uint64_t requester);
  // Drops the counters and logs of every runtime of the session.
  void erase_session_events(const Uuid& session_id);
  // Whether the runtime still owns its session.
  bool owns(const RuntimeKey& key) const;
  // Numbers an event's body within its pair, logs it and sends it to every
  // connection; returns its number.
  std::uint64_t publish_locked(const RuntimeKey& key, const Uuid& epoch, std::string_view body);
};

// The daemon-wide broker between the threads that produce messages for
// clients and the connections that deliver them. Lives for the whole run.
// Lock order: the hub lock, then a queue's lock (channel sends never wait).
// The wake-ups that sends collect run only after the hub lock is released;
// they take a connection's write-side lock, and under it its queue's lock.
// The mailbox table's lock is never held with the hub lock.
class EventHub final : public core::RuntimeEventHub, public std::enable_shared_from_this<EventHub> {
 public:
  // Always held by a shared pointer: a forwarding thread keeps its hub.
  EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  Result<void> start_forwarding(protocol::RuntimeEventReceiver events, const Uuid& session_id,
                                const Uuid& runtime_id) override;

  // Names this daemon run in event cursors; never changes.
  const Uuid& epoch() const { return epoch_; }

  // Holds the hub lock for one operation; on release delivers what sends
  // under it queued, through the wake-ups they collected.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() {
      auto pending = state_->wakes.take();
      lock_.unlock();
      Delivery::run(std::move(pending));
    }
    HubState* operator->() { return state_; }
    HubState& operator*() { return *state_; }

   private:
    friend class EventHub;
    Locked(std::mutex& mutex, HubState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    HubState* state_;
  };
  Locked lock() { return Locked(mutex_, state_); }

  // Queues on `outbound` the buffered events that the cursors say the
  // client has not seen, then registers the connection, all under one hold
  // of the lock: an event reaches the client either here or live, once.
  // Ids are 0, 1, 2, … in registration order.
  std::uint64_t register_connection_with_replay(const std::vector<protocol::ReplayCursor>& resume_from,
                                                OutboundSender outbound);
  void unregister_connection(std::uint64_t connection_id);
  std::size_t connection_count();

  // Makes `runtime_id` the owner of `id` and drops the events of its
  // earlier runtimes.
  void claim_session(const Uuid& id, const Uuid& runtime_id);
  // Forgets the owner, counters and logs of `id`; with `only_if_owner`,
  // only while `runtime_id` still owns it.
  void release_session(const Uuid& id, const Uuid& runtime_id, bool only_if_owner);

  // The response last cached under the id, as it was sent; null when none
  // is kept.
  MessageText find_cached_response(const Uuid& request_id);
  // Writes the response once and caches it; returns the text to send.
  MessageText cache_response(const Uuid& request_id, ResponseOutcome outcome);
  // Caches a response already written.
  void cache_response_text(const Uuid& request_id, MessageText text);

  // Numbers the event within its pair, logs it and sends it to every
  // connection, unless the runtime no longer owns its session. Returns the
  // sequence given, or nothing when the event was dropped.
  std::optional<std::uint64_t> publish_event(const RuntimeKey& key, std::string kind, json::Value payload);
  // As publish_event for several events of one pair, in order, under one
  // hold of the lock: a connection is woken once for all of them. Returns
  // how many were published (none once the runtime lost its session).
  std::size_t publish_events(const RuntimeKey& key, std::span<const protocol::WireEvent> events);

 private:
  const Uuid epoch_;
  std::mutex mutex_;  // the hub lock: guards state_
  HubState state_;
};

// Answers a request that cannot run: with the cached outcome of its id if
// there is one, else with `message`. The nil id gets nothing.
void answer_request_with_error(const Uuid& request_id, OutboundSender outbound, EventHub& hub, std::string message);

}  // namespace orvo::daemon
