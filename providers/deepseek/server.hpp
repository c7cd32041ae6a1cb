#pragma once

// One `dsh web` server: its start on a port of 127.0.0.1 that it chooses
// and announces, the threads that belong to it (two output relays, two
// event streams, the process monitor) and its stop.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/stream.hpp"
#include "providers/deepseek/timings.hpp"

namespace orvo::providers::deepseek {

// The `dsh web` process and the standard input the daemon keeps open
// without writing to it. Locked by the liveness check, the monitor and the
// stop.
struct DeepSeekChild {
  explicit DeepSeekChild(platform::Process started) : process(std::move(started)) {}

  std::mutex mutex;
  platform::Process process;
  platform::UniqueFd stdin_pipe;
  // Among the drivers' live children until stopped.
  bool counted = false;
};

class DeepSeekServer {
 public:
  DeepSeekServer(std::shared_ptr<DeepSeekChild> child, std::shared_ptr<DeepSeekEventRouter> router,
                 std::shared_ptr<DeepSeekStreamRegistry> registry, std::uint16_t port, DeepSeekTimings timings);
  // Stops it, if that has not happened yet.
  ~DeepSeekServer();
  DeepSeekServer(const DeepSeekServer&) = delete;
  DeepSeekServer& operator=(const DeepSeekServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<DeepSeekEventRouter>& router() const { return router_; }
  const std::shared_ptr<DeepSeekStreamRegistry>& registry() const { return registry_; }
  const std::shared_ptr<DeepSeekChild>& child() const { return child_; }
  pid_t pid() const { return child_->process.pid(); }

 private:
  friend void stop_deepseek_server(DeepSeekServer& server);
  std::shared_ptr<DeepSeekChild> child_;
  std::shared_ptr<DeepSeekEventRouter> router_;
  std::shared_ptr<DeepSeekStreamRegistry> registry_;
  std::uint16_t port_;
  DeepSeekTimings timings_;
};

// The port a trimmed "dsh web: <url>" line announces: an http URL whose
// host is exactly 127.0.0.1 with an explicit port (80, http's default,
// counts as none). Nothing for any other line.
std::optional<std::uint16_t> read_deepseek_announcement(std::string_view trimmed_line);

// Starts `dsh web` from `binary` and waits for its startup line.
Result<std::unique_ptr<DeepSeekServer>> start_deepseek_server(const std::filesystem::path& binary,
                                                              const DeepSeekTimings& timings = {});

// Closes the event streams, then ends the process (SIGTERM to its group,
// the grace, SIGKILL). A second call returns at once.
void stop_deepseek_server(DeepSeekServer& server);

// SIGTERM to the child's group, up to `grace` for it to end, then SIGKILL,
// standard input closed and a wait without limit. The caller holds the
// child's lock.
Result<platform::ExitStatus> terminate_child_and_wait(DeepSeekChild& child, std::chrono::milliseconds grace);

}  // namespace orvo::providers::deepseek
