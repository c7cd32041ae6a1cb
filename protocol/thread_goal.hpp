#pragma once

// The goal an agent pursues across the turns of a conversation (a Codex
// feature), and the goal command's operation on it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace orvo::protocol {

enum class ThreadGoalStatus : std::uint8_t {
  active,
  paused,
  blocked,
  usage_limited,
  budget_limited,
  complete,
};

struct ThreadGoal {
  std::string objective;
  ThreadGoalStatus status = ThreadGoalStatus::active;
  std::optional<std::int64_t> token_budget;  // none: no budget
  std::int64_t tokens_used = 0;
  std::int64_t time_used_seconds = 0;
  friend bool operator==(const ThreadGoal&, const ThreadGoal&) = default;
};

// Asks the provider for the conversation's current goal.
struct RefreshGoal {
  friend bool operator==(const RefreshGoal&, const RefreshGoal&) = default;
};
// Sets the goal or changes its objective or status; `replace` clears the
// present goal first.
struct SetGoal {
  std::optional<std::string> objective;
  std::optional<ThreadGoalStatus> status;
  bool replace = false;
  friend bool operator==(const SetGoal&, const SetGoal&) = default;
};
struct ClearGoal {
  friend bool operator==(const ClearGoal&, const ClearGoal&) = default;
};

// Tagged by "kind"; only ever read from a buffered command.
using GoalOperation = std::variant<RefreshGoal, SetGoal, ClearGoal>;

}  // namespace orvo::protocol

template <>
struct orvo::json::Enum<orvo::protocol::ThreadGoalStatus> {
  using E = orvo::protocol::ThreadGoalStatus;
  static constexpr std::string_view name = "ThreadGoalStatus";
  static constexpr std::array values = {
      json::enum_value(E::active, "active"),
      json::enum_value(E::paused, "paused"),
      json::enum_value(E::blocked, "blocked"),
      json::enum_value(E::usage_limited, "usageLimited"),
      json::enum_value(E::budget_limited, "budgetLimited"),
      json::enum_value(E::complete, "complete"),
  };
};

// "tokenBudget" is written only when set; the two counters always.
template <>
struct orvo::json::Record<orvo::protocol::ThreadGoal> {
  using T = orvo::protocol::ThreadGoal;
  static constexpr std::string_view name = "ThreadGoal";
  static inline const auto fields = std::tuple{
      json::field("objective", &T::objective),
      json::field("status", &T::status),
      json::field("tokenBudget", &T::token_budget).defaulted().omit_empty(),
      json::field("tokensUsed", &T::tokens_used).defaulted(),
      json::field("timeUsedSeconds", &T::time_used_seconds).defaulted(),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::SetGoal> {
  using T = orvo::protocol::SetGoal;
  static constexpr std::string_view name = "SetGoal";
  static inline const auto fields = std::tuple{
      json::field("objective", &T::objective),
      json::field("status", &T::status),
      json::field("replace", &T::replace),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::GoalOperation> {
  static constexpr std::string_view name = "GoalOperation";
  static constexpr auto tagging = json::internally_tagged("kind");
  static constexpr auto variants = std::tuple{
      json::unit_variant<orvo::protocol::RefreshGoal>("refresh", "Refresh"),
      json::struct_variant<orvo::protocol::SetGoal>("set", "Set"),
      json::unit_variant<orvo::protocol::ClearGoal>("clear", "Clear"),
  };
};
