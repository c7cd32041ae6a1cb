#pragma once

// What an agent reports during a turn (session/update): text and thought
// chunks, its plan, tool calls, slash commands, title and context usage,
// each turned into at most one event.

#include <string_view>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/provider.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/client.hpp"

namespace orvo::providers::acp {

// The activity kind of an ACP tool kind ("read", "edit", …); tool for any
// kind the protocol may add.
protocol::ActivityKind map_acp_tool_kind(std::string_view kind);

// Translates the params of one session/update and sends the event, if any.
// The caller has already dropped updates replayed by a session load.
void handle_acp_session_update(const json::Value& params, AcpUpdateState& state,
                               const protocol::RuntimeEventSender& events, protocol::ProviderKind kind);

}  // namespace orvo::providers::acp
