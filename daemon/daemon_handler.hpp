#pragma once

// The server names the core's handler interface as its own.

#include "core/daemon_handler.hpp"
#include "daemon/response_payload.hpp"

namespace orvo::daemon {

using core::DaemonHandler;
using core::RequestContext;

}  // namespace orvo::daemon
