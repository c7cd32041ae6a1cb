#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "daemon/server_message.hpp"
#include "protocol/client_message.hpp"

namespace orvo::daemon {

using OutboundSender = Sender<ServerMessage>;
using OutboundReceiver = Receiver<ServerMessage>;

// The daemon-wide broker between the threads that produce messages for
// clients and the connections that deliver them. Lives for the whole run.
class EventHub {
 public:
  EventHub();

  // Names this daemon run in event cursors; never changes.
  const Uuid& epoch() const { return epoch_; }

  // Registers a connection that finished its handshake and returns its id
  // (0, 1, 2, … in registration order). Events buffered for replay are
  // queued on `outbound` before the registration, under the same lock.
  std::uint64_t register_connection_with_replay(const std::vector<protocol::ReplayCursor>& resume_from,
                                                OutboundSender outbound);
  void unregister_connection(std::uint64_t connection_id);

  std::size_t connection_count() const;

 private:
  const Uuid epoch_;
  // Guards every field below. Work under it never blocks: sends into
  // outbound queues do not wait. No other lock is taken while it is held.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, OutboundSender> connections_;
  std::uint64_t next_connection_id_ = 0;
};

}  // namespace orvo::daemon
