#pragma once

// The end of a turn: a turn may hold several prompts (one per steering
// text), and only the prompt whose removal empties the in-flight list ends
// it.

#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/acp/client.hpp"

namespace orvo::providers::acp {

// Removes the first entry with `request_id`, keeping the others in order.
// True only when one was removed and none is left. The caller holds the
// list's lock.
bool remove_pending_prompt(std::vector<InFlightAcpPrompt>& entries, const RpcId& request_id);

// Sends the turn's `error` and `turnFinished` for a prompt's outcome and
// says whether the turn succeeded. A failure text (what Kimi Code recorded
// for a turn without output) replaces the stop reason.
bool report_acp_turn_end(const RpcOutcome& outcome, const std::optional<std::string>& failure,
                         const protocol::RuntimeEventSender& events);

// Grok Build's notice that a prompt is complete, by its parameters: ends
// the turn when it accounts for the last prompt in flight. The session id
// when the turn ended successfully, for the title refresh.
std::optional<std::string> complete_grok_prompt(const json::Value& params, InFlightPrompts& in_flight,
                                                const protocol::RuntimeEventSender& events);

}  // namespace orvo::providers::acp
