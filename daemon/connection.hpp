#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "daemon/shutdown_flag.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/version.hpp"

namespace orvo::daemon {

class Admission;
class PendingConnection;
struct ServerConfig;
struct ServerContext;

inline constexpr std::string_view kDaemonVersion = "0.1.0";

// Limits of a WebSocket message and frame: until the daemon's hello is
// written, and after it.
inline constexpr std::size_t kHandshakeMessageLimit = 65'536;
inline constexpr std::size_t kMessageLimit = protocol::kMessageByteLimit;

// Everything the accept loop hands to one connection thread.
struct ConnectionInputs {
  platform::UniqueFd socket;
  std::string token;
  std::shared_ptr<std::atomic<std::size_t>> live_connections;
  std::shared_ptr<ServerContext> server;
  ShutdownFlag shutdown;
  std::shared_ptr<const ServerConfig> config;
  // The connection's place until its hello passed the checks; none for a
  // connection admitted without that bound.
  std::shared_ptr<Admission> admission;
  std::shared_ptr<PendingConnection> pending;
};

// Serves one accepted socket: the WebSocket upgrade on "/v1", the hello
// with its version and token checks, then the connection loop until the
// client leaves or the daemon stops. The socket is closed on every path.
Result<void> handle_connection(ConnectionInputs& inputs);

// The body of "orvo-daemon-connection": runs handle_connection, reports a
// failure on standard error and frees the connection's slot on every way out.
void run_connection_thread(ConnectionInputs inputs);

}  // namespace orvo::daemon
