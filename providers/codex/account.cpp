/*
 * Converts Codex's rate-limit snapshots and thread goals into protocol types. Both conversions are
 * stateless and answer unusable input with nullopt rather than an error.
 */
#include "providers/codex/account.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "messages/usage_texts.hpp"
#include "providers/codex/values.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::codex {


std::optional<protocol::PlanUsage> codex_rate_limits_to_plan_usage(const json::Value* snapshot) {
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  protocol::PlanUsage usage;
  for (const char* name : {"primary", "secondary"}) {
    const auto* window = member(snapshot, name);
    if (!window || !window->is_object()) continue;
    const auto used = number_value(member(window, "usedPercent"));
    // Skips this window alone; the other can still make the snapshot usable.
    if (!used) continue;
    // The percent is clamped, so 130 is stored as 100 and -5 as 0.
    usage.windows.push_back({messages::plan_window_label(signed_integer(member(window, "windowDurationMins"))),
                             std::clamp(*used, 0.0, 100.0), signed_integer(member(window, "resetsAt"))});
  }
  // A plan type without a usable window is not reported.
  if (usage.windows.empty()) return std::nullopt;
  const auto* plan = string_at(snapshot, "planType");
  usage.plan_label = messages::codex_plan_label(plan ? std::optional<std::string_view>(*plan) : std::nullopt);
  return usage;
}

std::optional<protocol::ThreadGoal> read_codex_goal(const json::Value* value) {
  if (!value) return std::nullopt;
  // Why a read failed is dropped here; the caller just sees no goal.
  auto goal = json::read_value<protocol::ThreadGoal>(*value);
  if (!goal) return std::nullopt;
  return std::move(*goal);
}

}  // namespace orvo::providers::codex
