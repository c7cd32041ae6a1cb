/*
 * Decides when a turn is over and reports how it ended. Entries leave the in-flight list by
 * request id or through a completion notice, and only the removal that empties the list counts as
 * the end. The notice is recast as a prompt answer, so it goes through the same reporting code as
 * a real one.
 */
#include "providers/acp/turn.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "messages/session_texts.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;

bool remove_pending_prompt(std::vector<InFlightAcpPrompt>& entries, const RpcId& request_id) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.request_id == request_id; });
  // An entry that complete_grok_prompt has already taken off gives false even when the list is
  // empty, so the same turn is not ended a second time.
  if (found == entries.end()) return false;
  entries.erase(found);
  return entries.empty();
}

namespace {

constexpr std::string_view kStopReasons[] = {"end_turn", "cancelled", "max_tokens", "refusal", "max_turn_requests"};

// Why a prompt's answer says nothing about how the turn ended, if it does
// not: such an answer is no success.
std::optional<std::string> unreadable_stop_reason(const json::Value& answer) {
  const auto* reason = answer.is_object() ? answer.find("stopReason") : nullptr;
  if (!reason) return "the agent answered session/prompt without a stopReason";
  if (!reason->is_string()) return "the agent answered session/prompt with a stopReason that is not a string";
  const auto& text = reason->as_string();
  if (std::find(std::begin(kStopReasons), std::end(kStopReasons), text) != std::end(kStopReasons)) return std::nullopt;
  // Cut, so that an agent cannot fill the event with it.
  const std::string shown = utf8_lossy(std::string_view(text).substr(0, utf8_prefix_bytes(text, 100)));
  return "the agent answered session/prompt with an unknown stopReason \"" + shown + "\"";
}

}  // namespace

bool report_acp_turn_end(const RpcOutcome& outcome, const std::optional<std::string>& failure,
                         const protocol::RuntimeEventSender& events) {
  std::optional<std::string> error;
  // The order matters: an RPC error outranks the failure text, and the stop reason is read last
  // because that dereferences `outcome`, which must hold an answer.
  if (!outcome)
    error = rpc_error_text(outcome.error());
  else if (failure)
    error = *failure;
  else
    error = unreadable_stop_reason(*outcome);
  if (error) {
    (void)events.send(rt::Error{std::move(*error)});
    (void)events.send(rt::TurnFinished{false, std::nullopt});
    return false;
  }
  // Needs no check of its own: getting here means unreadable_stop_reason found a string from
  // kStopReasons.
  auto end = messages::acp_turn_end(outcome->find("stopReason")->as_string());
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
    // Without a promptId the first entry of that session is taken.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const InFlightAcpPrompt& entry) {
      return entry.session_id == *session_id && (!prompt_id || entry.prompt_id == *prompt_id);
    });
    if (found == entries.end()) return std::nullopt;
    entries.erase(found);
    // With two prompts in flight, the first notice stops here and the second goes on. The lock
    // ends with this block, so events are sent without it.
    if (!entries.empty()) return std::nullopt;
  }
  // Only the reasons the protocol names count; anything else ended the turn.
  std::string_view reason = "end_turn";
  if (const auto* given = string_at(&params, "stopReason")) {
    for (std::string_view known : {"max_tokens", "max_turn_requests", "refusal", "cancelled"})
      if (*given == known) reason = known;
  }
  // The reason is one of kStopReasons by now, so the unknown-reason error cannot arise from a
  // notice.
  json::Value answer{json::Object{}};
  answer.insert("stopReason", reason);
  if (!report_acp_turn_end(RpcOutcome(std::move(answer)), std::nullopt, events)) return std::nullopt;
  return *session_id;
}

}  // namespace orvo::providers::acp
