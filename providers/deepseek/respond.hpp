#pragma once

// Answers to the harness's own requests (approvals, questions): a
// "client-response" posted to "/api/respond", which the harness must
// acknowledge with "accepted": true.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers::deepseek {

json::Value build_deepseek_answer_envelope(std::string_view rpc_id, json::Value answer);
json::Value build_deepseek_cancellation_envelope(std::string_view rpc_id, std::string_view reason);

Result<void> send_deepseek_interaction_response(std::uint16_t port, std::string_view rpc_id, json::Value answer);
Result<void> send_deepseek_cancellation(std::uint16_t port, std::string_view rpc_id, std::string_view reason);

}  // namespace orvo::providers::deepseek
