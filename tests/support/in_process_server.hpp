#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "daemon/daemon_handler.hpp"
#include "daemon/shutdown_flag.hpp"

namespace orvo::testing {

// The daemon's real server (accept loop, connections, hub, routing) on a
// loopback port of this process, running the given handler. Stopped
// through its shutdown flag at the end.
class InProcessServer {
 public:
  InProcessServer(std::shared_ptr<daemon::DaemonHandler> handler, std::string token);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  daemon::ShutdownFlag shutdown_;
  std::thread thread_;
};

}  // namespace orvo::testing
