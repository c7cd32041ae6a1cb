#pragma once

// The harness's session events turned into the task's runtime events, each
// at most once however often it arrives: live, and again from the history
// after a resubscription (translate_deepseek_event, declared with the
// driver thread's other entry points). Runs on the driver thread.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/hooks.hpp"

namespace orvo::providers::deepseek {

// What a "turn/end" with the reason `kind` says; nothing for a completed turn.
std::optional<std::string> describe_deepseek_turn_end(const json::Value& data, const std::string* kind);

// One usageUpdated with the usage object's token counts added (saturating);
// nothing when they add up to 0 or `usage` is not an object.
void send_token_usage_update(const json::Value* usage, const protocol::RuntimeEventSender& events);

}  // namespace orvo::providers::deepseek
