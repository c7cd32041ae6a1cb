#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/daemon_handler.hpp"
#include "daemon/shutdown_flag.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::daemon {

struct ServerConfig;

// What every connection shares for running requests; created once by the
// accept loop.
struct ServerContext {
  std::shared_ptr<DaemonHandler> handler;
};

std::shared_ptr<ServerContext> make_server_context(std::shared_ptr<DaemonHandler> handler);

// Everything the accept loop hands to one connection thread.
struct ConnectionInputs {
  platform::UniqueFd socket;
  std::string token;
  std::shared_ptr<std::atomic<std::size_t>> live_connections;
  std::shared_ptr<ServerContext> server;
  ShutdownFlag shutdown;
  std::shared_ptr<const ServerConfig> config;
};

// The body of "orvo-daemon-connection". Frees the connection's slot in the
// live count on every way out.
void run_connection_thread(ConnectionInputs inputs);

}  // namespace orvo::daemon
