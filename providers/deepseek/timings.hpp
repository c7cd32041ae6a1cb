#pragma once

// The waits of a `dsh web` server's start, stop, streams and monitor.
// Tests shorten them; the defaults are the driver's own.

#include <chrono>

namespace orvo::providers::deepseek {

struct DeepSeekTimings {
  // `dsh web --help`: past this its group is killed and the start goes on
  // without "--no-open".
  std::chrono::milliseconds help_limit{10000};
  // From the relays' start until the startup line.
  std::chrono::milliseconds startup_limit{20000};
  // SIGTERM to SIGKILL after a start that timed out, and at a stop.
  std::chrono::milliseconds startup_grace{2000};
  std::chrono::milliseconds stop_grace{5000};
  // An event stream's connect and upgrade.
  std::chrono::milliseconds handshake_limit{5000};
  // Between two connection attempts of an event stream.
  std::chrono::milliseconds reconnect_pause{200};
  // How often the monitor asks whether the process has ended.
  std::chrono::milliseconds monitor_period{100};
};

}  // namespace orvo::providers::deepseek
