#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvo::platform {

// Whether the process `pid` has ended, checked once: a process that does
// not exist, cannot be signalled, or is a zombie has ended. Pid 0 (and any
// pid the kernel cannot hold) counts as ended.
bool process_has_ended(std::uint32_t pid);

// Waits, in steps of `step`, until the process `pid` has ended (true) or
// `keep_watching` answers false (false); `keep_watching` is asked before
// every step, the first one included. Uses a pidfd, so a pid reused after
// the end is not mistaken for the process; falls back to polling
// process_has_ended where pidfds are unavailable. With `wake_fd` (a
// descriptor that becomes readable when `keep_watching` may have changed)
// the pidfd wait has no steps at all.
bool wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds step,
                          const std::function<bool()>& keep_watching, int wake_fd = -1);

}  // namespace orvo::platform
