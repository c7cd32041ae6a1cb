/*
 * Serves connections on a background thread that starts once the constructor has bound a port and
 * is joined by the destructor.
 */
#include "tests/support/in_process_server.hpp"

#include <netinet/in.h>

#include <stdexcept>

#include "daemon/listener.hpp"
#include "daemon/server.hpp"

namespace orvo::testing {

InProcessServer::InProcessServer(std::shared_ptr<daemon::DaemonHandler> handler, std::string token) {
  auto listener = daemon::bind_listener(host_ + ":0");
  if (!listener) throw std::runtime_error(listener.error().diagnostic());
  // Port 0 lets the system choose, so the real port comes from the bound address, read as IPv4
  // because host_ is 127.0.0.1.
  port_ = ntohs(reinterpret_cast<const sockaddr_in*>(listener->local.get())->sin_port);
  thread_ = std::thread([listener = std::move(*listener), handler = std::move(handler), token = std::move(token),
                         shutdown = shutdown_]() mutable {
    (void)daemon::serve_connections(std::move(listener), std::move(token), std::move(handler), shutdown,
                                    daemon::ServerConfig{});
  });
}

InProcessServer::~InProcessServer() {
  // Must precede the join, which blocks until serve_connections returns.
  shutdown_.set();
  thread_.join();
}

}  // namespace orvo::testing
