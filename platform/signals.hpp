#pragma once

namespace orvo::platform {

// A peer that closes its socket or pipe must give EPIPE, not end the daemon.
// Children get the default disposition back when they are started.
void ignore_sigpipe();

}  // namespace orvo::platform
