#pragma once

// One driver command carried out on the session's driver thread. What the
// user should see comes back as runtime events; nothing goes back to the
// handle.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "providers/deepseek/handle.hpp"
#include "providers/deepseek/hooks.hpp"
#include "providers/deepseek/state.hpp"

namespace orvo::providers::deepseek {

// `mode` is "queue" or "steer".
Result<json::Value> send_deepseek_prompt(std::uint16_t port, std::string_view session_id, std::string_view text,
                                         std::string_view mode);

// The value that answers a question request with the user's answers.
json::Value build_deepseek_question_answer(std::string_view session_id, const PendingDeepSeekQuestion& question,
                                           const std::vector<protocol::UserInputAnswer>& answers);

// False only for Shutdown: the thread then ends.
bool handle_deepseek_command(DeepSeekDriverCommand command, DeepSeekSessionLink& link, DeepSeekDriverState& state);

}  // namespace orvo::providers::deepseek
