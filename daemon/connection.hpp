#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/routing.hpp"
#include "daemon/shutdown_flag.hpp"
#include "platform/unique_fd.hpp"

namespace orvo::daemon {

struct ServerConfig;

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
