#pragma once

// The payload kinds live in the protocol module, where the daemon core that
// returns them can reach them; the server names them here as its own.

#include "protocol/response_payload.hpp"

namespace orvo::daemon {

using protocol::AckPayload;
using protocol::ResponsePayload;
using protocol::SessionRuntimePayload;
using protocol::StartedPayload;
using protocol::TaskStatePayload;
using protocol::TaskStateSavedPayload;
using protocol::write_response_payload;

}  // namespace orvo::daemon
