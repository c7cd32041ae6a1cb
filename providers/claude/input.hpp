#pragma once

// The lines the daemon writes to Claude Code's standard input in its
// stream-JSON mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/user_input_answer.hpp"

namespace orvo::providers::claude {

// The model as Claude Code is told it: "[1m]" appended for the context
// window "1m" unless it is already there.
std::optional<std::string> claude_model_argument(const std::optional<std::string>& model,
                                                 const std::optional<std::string>& context_window);

// A prompt or steering text as a user message with one text block.
json::Value build_claude_user_message(std::string_view text);

// Our own control requests, "orvo-<counter>".
std::string claude_request_id(std::uint64_t counter);
json::Value build_claude_interrupt(std::string_view request_id);
json::Value build_claude_set_model(std::string_view request_id, std::string_view model);
json::Value build_claude_stop_task(std::string_view request_id, std::string_view task_id);

// The answer to a tool permission request: only the option id "allow"
// allows; every other id denies.
json::Value build_claude_permission_response(std::string_view request_id, std::string_view option_id);

// The answer to a question request, built from the question's tool input.
json::Value build_claude_answers_response(std::string_view request_id,
                                          const std::vector<protocol::UserInputAnswer>& answers,
                                          const json::Value& tool_input);

}  // namespace orvo::providers::claude
