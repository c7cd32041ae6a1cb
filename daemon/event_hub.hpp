#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "daemon/response_cache.hpp"
#include "daemon/server_message.hpp"
#include "json/value.hpp"
#include "protocol/replay_cursor.hpp"

namespace orvo::daemon {

using OutboundSender = Sender<ServerMessage>;
using OutboundReceiver = Receiver<ServerMessage>;

// One runtime of one session: events are numbered and buffered per pair.
// Ordered by session first, so that all runtimes of a session sit together.
struct RuntimeKey {
  Uuid session_id;
  Uuid runtime_id;
  friend auto operator<=>(const RuntimeKey&, const RuntimeKey&) = default;
};

// The buffered events of one pair, oldest first, sequences increasing.
class RuntimeEventLog {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void append(EventMessage event) {
    events_.push_back(std::move(event));
    while (events_.size() > kCapacity) events_.pop_front();
  }
  const std::deque<EventMessage>& events() const { return events_; }

 private:
  std::deque<EventMessage> events_;
};

// The hub's copy of what the clients' task lists show, compared after
// loadTaskState and saveTaskState to decide whether the others hear of a
// change. Filled once the stored task record and its replies exist.
struct TaskListSnapshot {};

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

  // A copy to every registered connection but `skip`; a connection whose
  // queue has lost its receiver leaves the registry.
  void broadcast_to_connections(const ServerMessage& message, std::optional<std::uint64_t> skip = std::nullopt);
  // Raises the revision and tells every connection but the requester.
  void broadcast_task_state_changed(std::uint64_t requester);
  // Drops the counters and logs of every runtime of the session.
  void erase_session_events(const Uuid& session_id);
};

// The daemon-wide broker between the threads that produce messages for
// clients and the connections that deliver them. Lives for the whole run.
// One lock guards all of its state; work under it never blocks (queue sends
// do not wait) and no other lock is taken while it is held.
class EventHub {
 public:
  EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Names this daemon run in event cursors; never changes.
  const Uuid& epoch() const { return epoch_; }

  // Holds the hub lock for one operation.
  class Locked {
   public:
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

  std::optional<ResponseOutcome> find_cached_response(const Uuid& request_id);
  void cache_response(const Uuid& request_id, ResponseOutcome outcome);

  // Numbers the event within its pair, logs it and sends it to every
  // connection, unless the runtime no longer owns its session. Returns the
  // sequence given, or nothing when the event was dropped.
  std::optional<std::uint64_t> publish_event(const RuntimeKey& key, std::string kind, json::Value payload);

 private:
  const Uuid epoch_;
  std::mutex mutex_;
  HubState state_;
};

// Answers a request that cannot run: with the cached outcome of its id if
// there is one, else with `message`. The nil id gets nothing.
void answer_request_with_error(const Uuid& request_id, OutboundSender outbound, EventHub& hub, std::string message);

}  // namespace orvo::daemon
