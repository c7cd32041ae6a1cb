#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "daemon/daemon_handler.hpp"
#include "daemon/listener.hpp"
#include "daemon/server_config.hpp"
#include "daemon/shutdown_flag.hpp"

namespace orvo::daemon {

inline constexpr std::size_t kMaxConnections = 64;
// The accept loop's step only where the shutdown flag has no wake-up
// descriptor; otherwise it sleeps until a client or the flag needs it.
inline constexpr int kAcceptPollMillis = 25;
// How long the accept loop rests when the process or the system is out of
// descriptors or memory, before it tries again.
inline constexpr int kResourcePauseMillis = 100;

// The accept loop: hands each connection to a detached thread
// "orvo-daemon-connection", keeps at most kMaxConnections alive (a further
// one is closed unanswered, unless it takes the place of a connection still
// before its hello: see Admission), rests while accept(2) finds the process
// short of descriptors or memory, and once `shutdown` is set calls the
// handler's shutdown and returns success. The listener is closed on return.
Result<void> serve_connections(Listener listener, std::string token,
                               std::shared_ptr<DaemonHandler> handler, ShutdownFlag shutdown,
                               ServerConfig config);

}  // namespace orvo::daemon
