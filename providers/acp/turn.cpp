#include "providers/acp/turn.hpp"

#include <algorithm>

#include "messages/session_texts.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;

bool remove_pending_prompt(std::vector<InFlightAcpPrompt>& entries, const RpcId& request_id) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.request_id == request_id; });
  if (found == entries.end()) return false;
  entries.erase(found);
  return entries.empty();
}

bool report_acp_turn_end(const RpcOutcome& outcome, const std::optional<std::string>& failure,
                         const protocol::RuntimeEventSender& events) {
  if (!outcome || failure) {
    (void)events.send(rt::Error{outcome ? *failure : rpc_error_text(outcome.error())});
    (void)events.send(rt::TurnFinished{false, std::nullopt});
    return false;
  }
  const auto* reason = string_at(&*outcome, "stopReason");
  auto end = messages::acp_turn_end(reason ? std::string_view(*reason) : std::string_view("end_turn"));
  (void)events.send(rt::TurnFinished{end.success, std::move(end.summary)});
  return end.success;
}

std::optional<std::string> complete_grok_prompt(const json::Value& params, InFlightPrompts& in_flight,
                                                const protocol::RuntimeEventSender& events) {
  const auto* session_id = string_at(&params, "sessionId");
  if (!session_id) return std::nullopt;
  const auto* prompt_id = string_at(&params, "promptId");
  {
    std::lock_guard lock(in_flight.mutex);
    auto& entries = in_flight.entries;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const InFlightAcpPrompt& entry) {
      return entry.session_id == *session_id && (!prompt_id || entry.prompt_id == *prompt_id);
    });
    if (found == entries.end()) return std::nullopt;
    entries.erase(found);
    if (!entries.empty()) return std::nullopt;
  }
  // Only the reasons the protocol names count; anything else ended the turn.
  std::string_view reason = "end_turn";
  if (const auto* given = string_at(&params, "stopReason")) {
    for (std::string_view known : {"max_tokens", "max_turn_requests", "refusal", "cancelled"})
      if (*given == known) reason = known;
  }
  json::Value answer{json::Object{}};
  answer.insert("stopReason", reason);
  if (!report_acp_turn_end(RpcOutcome(std::move(answer)), std::nullopt, events)) return std::nullopt;
  return *session_id;
}

}  // namespace orvo::providers::acp
