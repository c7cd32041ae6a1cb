#pragma once

// The harness's tool calls and results as activities, and its job lists as
// the session's live background work. Runs on the driver thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/background_work.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/hooks.hpp"

namespace orvo::providers::deepseek {

// The activity kind a presentation's card stands for; nothing for a card
// the table does not know, or no card at all.
std::optional<protocol::ActivityKind> deepseek_card_activity_kind(const json::Value& presentation);

// A "tool/call": remembered under its call id and shown as a running
// activity. `view` is the value the harness sent beside the event.
void translate_deepseek_tool_call(const json::Value& data, const json::Value* view,
                                  const protocol::RuntimeEventSender& events, DeepSeekDriverState& state);

// A "tool/result": the finished activity of its call, which is forgotten.
void translate_deepseek_tool_result(const json::Value& data, const json::Value* view,
                                    const protocol::RuntimeEventSender& events, DeepSeekDriverState& state);

// The next item at or after `position` of a "jobs" array, which moves past
// it; jobs without a text id are skipped. `now_ms` stands in for missing
// times.
std::optional<protocol::BackgroundWorkItem> next_deepseek_background_item(const json::Array& jobs,
                                                                          std::size_t& position,
                                                                          std::uint64_t now_ms);

// The live work a "session/jobs" body lists, every item stamped with the
// one `now_ms`. report_deepseek_jobs sends it with the clock read once.
protocol::background_work::ReconcileLive read_deepseek_jobs(const json::Value& body, std::uint64_t now_ms);

}  // namespace orvo::providers::deepseek
