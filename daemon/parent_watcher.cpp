/*
 * Ties the daemon's life to its parent process through a thread that waits for the parent's end.
 */
#include "daemon/parent_watcher.hpp"

#include <chrono>

#include "base/thread.hpp"
#include "platform/process_watch.hpp"

namespace orvo::daemon {

Result<void> spawn_parent_watcher(ShutdownFlag flag, std::uint32_t parent_pid) {
  // Captures by value, since the thread outlives this call.
  return spawn_thread("orvo-daemon-parent", [flag, parent_pid] {
    bool ended = platform::wait_for_process_end(parent_pid, std::chrono::milliseconds(kParentPollMillis),
                                                [&] { return !flag.is_set(); }, flag.wake_fd());
    if (ended) flag.set();
  });
}

}  // namespace orvo::daemon
