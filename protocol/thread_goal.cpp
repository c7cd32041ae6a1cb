/*
 * Describes the JSON form of a conversation's goal and of the operations on it. A ThreadGoal is a
 * plain record with a named status; a GoalOperation is an object whose "kind" selects the variant,
 * with the fields of SetGoal beside that tag.
 */
#include "protocol/thread_goal.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<ThreadGoalStatus>) {
  using E = ThreadGoalStatus;
  // usageLimited and budgetLimited are in camel case, like the keys of the goal record below.
  return json::enumeration("ThreadGoalStatus",
                           json::enum_value(E::active, "active"),
                           json::enum_value(E::paused, "paused"),
                           json::enum_value(E::blocked, "blocked"),
                           json::enum_value(E::usage_limited, "usageLimited"),
                           json::enum_value(E::budget_limited, "budgetLimited"),
                           json::enum_value(E::complete, "complete"));
}
ORVO_JSON_DEFINE(ThreadGoalStatus);

// "tokenBudget" is written only when set; the two counters always.
constexpr auto json_record(json::Of<ThreadGoal>) {
  // Objective and status are required; missing counters read as 0 and a missing budget as none.
  return json::record("ThreadGoal",
                      json::field("objective", &ThreadGoal::objective),
                      json::field("status", &ThreadGoal::status),
                      json::field("tokenBudget", &ThreadGoal::token_budget).defaulted().omit_empty(),
                      json::field("tokensUsed", &ThreadGoal::tokens_used).defaulted(),
                      json::field("timeUsedSeconds", &ThreadGoal::time_used_seconds).defaulted());
}
ORVO_JSON_DEFINE(ThreadGoal);

// Has no ORVO_JSON_DEFINE of its own, as it is read as a variant of GoalOperation. "replace" is
// required despite the struct's false.
constexpr auto json_record(json::Of<SetGoal>) {
  return json::record("SetGoal",
                      json::field("objective", &SetGoal::objective),
                      json::field("status", &SetGoal::status),
                      json::field("replace", &SetGoal::replace));
}

// An object with only the kind "clear" gives ClearGoal; the unit variants have no fields to read.
constexpr auto json_union(json::Of<GoalOperation>) {
  return json::union_of("GoalOperation", json::internally_tagged("kind"),
                        json::unit_variant<RefreshGoal>("refresh"),
                        json::struct_variant<SetGoal>("set"),
                        json::unit_variant<ClearGoal>("clear"));
}
ORVO_JSON_DEFINE(GoalOperation);
}  // namespace orvo::protocol
