#pragma once

// The account and thread facts Codex reports beside its turns: the
// rate-limit windows of the user's plan, and the thread's goal.

#include <optional>

#include "json/value.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/usage.hpp"

namespace orvo::providers::codex {

// The "primary" and "secondary" windows that carry a used percent, in that
// order, with the plan's label; nothing when no window is usable.
std::optional<protocol::PlanUsage> codex_rate_limits_to_plan_usage(const json::Value* snapshot);

// A goal in its object or array form; nothing for anything unreadable.
std::optional<protocol::ThreadGoal> read_codex_goal(const json::Value* value);

}  // namespace orvo::providers::codex
