#pragma once

// The guardian: a small process of the daemon's own that ends every process
// group the daemon started once the daemon is gone, however it ended. Agent
// servers such as `opencode serve` read nothing from the daemon, so without
// it a SIGKILLed daemon would leave them, and whatever they started in their
// groups, running for good.
//
// The guardian holds one end of a socket pair whose other end only the
// daemon has (close-on-exec, and closed in children forked later). Each
// group is announced when its leader starts and withdrawn when the leader is
// reaped, so the guardian never signals a number that may have been reused.
// When the daemon's end closes, the guardian sends SIGKILL to every group
// still announced and exits. It does not depend on which thread started it
// or a child.
//
// The daemon never waits on it. Records are sent without blocking; a
// guardian that cannot take one (stopped, its socket full) is killed and
// replaced. A thread waits for each guardian's end, reaps it by its pid and
// starts the next at once. A new guardian is forked holding every live
// group.

#include <sys/types.h>

namespace orvo::platform {

// Announces the group led by `leader`. Callers serialise this with the
// reaping of leaders, so that a withdrawal never comes before its
// announcement.
void guard_group(pid_t leader);

// Withdraws the group of a reaped leader.
void release_group(pid_t leader);

// The guardian's process id, 0 while none runs. For tests.
pid_t group_guardian_pid();

// Its process name. A copy of the daemon, it carries the daemon's
// environment; tests that find agents by their environment skip it.
inline constexpr char kGuardianName[] = "orvo-guardian";

}  // namespace orvo::platform
