/*
 * Maps an agent's stop reason to success or failure: three listed reasons fail with a notice,
 * everything else succeeds without one.
 */
#include "messages/session_texts.hpp"

#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::messages {

AcpTurnEnd acp_turn_end(std::string_view stop_reason) {
  if (stop_reason == "max_tokens") return {false, translate_text("session.agent_ran_out_of_context")};
  if (stop_reason == "max_turn_requests") {
    // This row takes a placeholder, which translate_text would leave unfilled.
    return {false, message_text("session.agent_stopped_reason", {{"reason", stop_reason}})};
  }
  if (stop_reason == "refusal") return {false, translate_text("session.agent_declined_turn")};
  return {true, std::nullopt};
}

}  // namespace orvo::messages
