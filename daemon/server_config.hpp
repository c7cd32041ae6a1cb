#pragma once

#include <set>
#include <string>

namespace orvo::daemon {

// The server's settings from the command line; read-only after start-up.
struct ServerConfig {
  std::set<std::string> allowed_origins;  // exact byte strings
  bool allow_shutdown = false;            // started with --parent-pid
};

}  // namespace orvo::daemon
