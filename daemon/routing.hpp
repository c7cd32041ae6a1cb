#pragma once

#include <cstdint>
#include <memory>

#include "daemon/daemon_handler.hpp"
#include "daemon/event_hub.hpp"

namespace orvo::daemon {

// What every connection shares for running requests; created once by the
// accept loop.
struct ServerContext {
  std::shared_ptr<DaemonHandler> handler;
  std::shared_ptr<EventHub> hub;
};

// Runs `request` off the connection thread and sends its response to
// `outbound`; a request whose id is the nil UUID gets none.
void route_request(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                   std::uint64_t connection_id);

}  // namespace orvo::daemon
