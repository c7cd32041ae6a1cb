#pragma once

// One `opencode serve` process: its start on a reserved loopback port, the
// wait until it answers its health request, and its stop. The server is
// locked with a password drawn at each start; it lives only in this record,
// as the Authorization value every request to the server carries.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "providers/common/server_slot.hpp"

namespace orvo::providers::opencode {

class OpenCodeServer;
using OpenCodePoolSlot = ServerSlot<OpenCodeServer>;

// The waits of a start and a stop; tests shorten them.
struct OpenCodeServerTimings {
  std::chrono::milliseconds startup_limit{10000};
  std::chrono::milliseconds health_pause{40};
  std::chrono::milliseconds health_request_limit{1000};
  // After SIGTERM to the server's group, before SIGKILL.
  std::chrono::milliseconds stop_grace{5000};
};

// Where requests for one server go, without holding the server itself.
struct OpenCodeEndpoint {
  std::uint16_t port = 0;
  std::string authorization;  // "Basic …"; empty for a server without a password
};

// One request to the server, with its credentials.
Result<json::Value> opencode_request(const OpenCodeEndpoint& endpoint, std::string_view method, std::string_view path,
                                     const json::Value* body, std::chrono::milliseconds time_limit);

class OpenCodeServer {
 public:
  OpenCodeServer(platform::Process child, OpenCodeEndpoint endpoint, OpenCodeServerTimings timings);
  // The last holder letting go stops the process (and frees its pool slot
  // when the slot still refers to this server).
  ~OpenCodeServer();
  OpenCodeServer(const OpenCodeServer&) = delete;
  OpenCodeServer& operator=(const OpenCodeServer&) = delete;

  std::uint16_t port() const { return endpoint_.port; }
  const OpenCodeEndpoint& endpoint() const { return endpoint_; }
  pid_t pid() const { return child_.pid(); }

  Result<json::Value> request(std::string_view method, std::string_view path, const json::Value* body,
                              std::chrono::milliseconds time_limit) const {
    return opencode_request(endpoint_, method, path, body, time_limit);
  }

  // The exit status once the process has ended, without waiting.
  Result<std::optional<platform::ExitStatus>> poll_exit();
  // False once the process has ended, or when that cannot be told.
  bool running();
  // SIGTERM to the group, the grace period, then SIGKILL and the reap.
  void stop_process();

 private:
  friend class OpenCodeServerPool;

  std::mutex child_mutex_;
  platform::Process child_;
  OpenCodeEndpoint endpoint_;
  OpenCodeServerTimings timings_;
  std::weak_ptr<OpenCodePoolSlot> slot_;  // empty outside the pool
  bool counted_ = true;                   // among the drivers' live children until stopped
};

using EnvPairList = std::vector<std::pair<std::string, std::string>>;

// Starts a server for `binary` in `cwd` with `extra_env` set before the
// variables the start always sets. A start that fails after the spawn
// stops its process.
Result<std::shared_ptr<OpenCodeServer>> start_opencode_server(const std::filesystem::path& binary,
                                                              const std::filesystem::path& cwd,
                                                              const EnvPairList& extra_env,
                                                              const OpenCodeServerTimings& timings = {});

}  // namespace orvo::providers::opencode
