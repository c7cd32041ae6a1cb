#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "daemon/shutdown_flag.hpp"

namespace orvo::daemon {

// Polling step of the parent watcher where the system has no pidfd; with
// one the watcher sleeps until the parent ends or the daemon stops.
inline constexpr int kParentPollMillis = 500;

// Starts the detached thread "orvo-daemon-parent", which sets `flag` once
// the process `parent_pid` has ended (pid 0 counts as ended at once) and
// stops quietly when it finds the flag set by someone else.
Result<void> spawn_parent_watcher(ShutdownFlag flag, std::uint32_t parent_pid);

}  // namespace orvo::daemon
