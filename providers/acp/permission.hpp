#pragma once

// An agent's session/request_permission: answered at once where the task's
// mode lets the daemon decide, else shown to the user as a `permission`
// event and left waiting until the user, a cancel or the session's end
// answers it.

#include <optional>
#include <string>

#include "json/value.hpp"
#include "protocol/task_values.hpp"
#include "providers/acp/client.hpp"
#include "providers/acp/connection.hpp"

namespace orvo::providers::acp {

// The text the tool call's content carries: its text entries trimmed,
// blank ones dropped, one per line; past 400 characters cut and "…" added.
std::optional<std::string> permission_prompt_detail(const json::Value& params);

// Whether a request is answered without asking: in auto and fullAccess
// always, in autoAcceptEdits only for a file edit, never in plan and ask.
bool permission_answered_automatically(protocol::RuntimeMode mode, const json::Value& params);

// The automatic answer: the first "allow_once" option, else the first
// "allow_always", else cancelled.
json::Value automatic_permission_answer(const json::Value& params);

json::Value selected_permission_answer(std::string option_id);
json::Value cancelled_permission_answer();

void handle_acp_permission_request(AcpClient& client, RpcRequest& request, ReplyHandle& reply);

// The user's answer to the waiting request `request_id`: an option it did
// not offer is answered as cancelled. Nothing when none waits.
void answer_acp_permission(AcpClient& client, const std::string& request_id, std::string option_id);

// Answers every waiting request as cancelled.
void cancel_pending_permissions(AcpClient& client);

}  // namespace orvo::providers::acp
