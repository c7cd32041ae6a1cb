#pragma once

// The goal an agent pursues across the turns of a conversation (a Codex
// feature), and the goal command's operation on it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/declare.hpp"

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

ORVO_JSON_DECLARE(ThreadGoalStatus);
ORVO_JSON_DECLARE(ThreadGoal);
ORVO_JSON_DECLARE(GoalOperation);

}  // namespace orvo::protocol
