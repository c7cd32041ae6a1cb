/*
 * Checks how thread goals and goal operations are read from JSON and written back. The read tables
 * pair a JSON text with the sources to read it from and either the expected value or the exact
 * error, so a row marked in_memory expects the message alone while a text row expects it with line
 * and column. The write tables go the other way, from a value to its exact JSON, key order
 * included. Goal values for both come from one helper, and the status names listed in errors come
 * from one shared constant.
 */
#include "protocol/thread_goal.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Ends the unknown-variant error for a status in both read tables. The order of names is part of
// the compared text. Rows wrap it in std::string because a string literal cannot be added to a
// string_view.
constexpr std::string_view six_statuses =
    "expected one of `active`, `paused`, `blocked`, `usageLimited`, `budgetLimited`, `complete`";

// The defaults match what the reader fills in for absent keys: no budget and zero counters. Budget
// comes before tokens, so goal(active, {}, 3) means three tokens used with no budget, while
// goal(active, 3) would set a budget of three.
ThreadGoal goal(ThreadGoalStatus status, std::optional<std::int64_t> budget = {}, std::int64_t tokens = 0,
                std::int64_t seconds = 0) {
  return ThreadGoal{"o", status, budget, tokens, seconds};
}

TEST(ThreadGoal, Reads) {
  using enum ThreadGoalStatus;
  // Columns count to the last character consumed: 49 characters precede the oversized budget and
  // it has 19 digits, hence column 68. That number is INT64_MAX plus one, while both i64 limits
  // and a negative counter are accepted. Where both required keys are absent, `objective` is the
  // one reported.
  check_reads<ThreadGoal>({
      {R"({"objective":"o","status":"paused"})", all, goal(paused)},
      {R"({"status":"usageLimited","objective":"o","x":null})", all, goal(usage_limited)},
      {R"({"objective":"o","status":"active","tokenBudget":null})", all, goal(active)},
      {R"({"objective":"o","status":"active","tokenBudget":-9223372036854775808,"tokensUsed":-5,)"
       R"("timeUsedSeconds":9223372036854775807})",
       all, goal(active, INT64_MIN, -5, INT64_MAX)},
      {R"({"objective":"o","status":"active","tokenBudget":9223372036854775808})", in_memory,
       Fails{"invalid value: integer `9223372036854775808`, expected i64"}},
      {R"({"objective":"o","status":"active","tokenBudget":9223372036854775808})", text,
       Fails{"invalid value: integer `9223372036854775808`, expected i64 at line 1 column 68"}},
      {R"({"objective":"o","status":"active","tokenBudget":1.0})", in_memory,
       Fails{"invalid type: floating point `1.0`, expected i64"}},
      // Only a missing counter defaults; null is refused.
      {R"({"objective":"o","status":"active","tokensUsed":null})", in_memory,
       Fails{"invalid type: null, expected i64"}},
      {R"({"objective":"o"})", in_memory, Fails{"missing field `status`"}},
      {R"({"tokensUsed":1})", in_memory, Fails{"missing field `objective`"}},
      {R"({"objective":"o","status":"done"})", in_memory, Fails{"unknown variant `done`, " + std::string(six_statuses)}},
      {R"({"objective":"o","status":"usage_limited"})", in_memory,
       Fails{"unknown variant `usage_limited`, " + std::string(six_statuses)}},
      {R"({"objective":"o","status":"blocked","objective":"p"})", in_memory, Fails{"duplicate field `objective`"}},
      // Array form: the three numbers may be left off.
      {R"(["o","complete"])", all, goal(complete)},
      {R"(["o","active",null,3])", all, goal(active, {}, 3)},
      {R"(["o","active",10,3,4])", all, goal(active, 10, 3, 4)},
      {R"(["o"])", in_memory, Fails{"invalid length 1, expected struct ThreadGoal with 5 elements"}},
      {R"(["o","active",10,3,4,5])", buffered, Fails{"invalid length 6, expected 5 elements in sequence"}},
      {R"(true)", in_memory, Fails{"invalid type: boolean `true`, expected struct ThreadGoal"}},
  });
}

TEST(ThreadGoal, NullIsNoGoalWhereOneIsOptional) {
  check_reads<std::optional<ThreadGoal>>({
      {"null", all, std::nullopt},
      {R"({"objective":"o","status":"blocked"})", all, goal(ThreadGoalStatus::blocked)},
  });
}

TEST(ThreadGoal, WritesTheBudgetOnlyWhenSet) {
  using enum ThreadGoalStatus;
  // Zero counters are written although reading would default them; an unset budget leaves no key
  // at all, not a null. Usage above the budget, 1200 against 1000, is written unchanged.
  check_writes<ThreadGoal>({
      {goal(paused), R"({"objective":"o","status":"paused","tokensUsed":0,"timeUsedSeconds":0})"},
      {goal(active, {}, -5), R"({"objective":"o","status":"active","tokensUsed":-5,"timeUsedSeconds":0})"},
      {ThreadGoal{"ship it", budget_limited, 1000, 1200, 30},
       R"({"objective":"ship it","status":"budgetLimited","tokenBudget":1000,"tokensUsed":1200,"timeUsedSeconds":30})"},
  });
}

// The goalUpdated event carries the goal's object, or null when there is none.
TEST(ThreadGoal, AsAValueIsTheObjectOrNull) {
  auto none = json::to_value(std::optional<ThreadGoal>());
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto value = json::to_value(std::optional<ThreadGoal>(goal(ThreadGoalStatus::active, 5)));
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_string(*value),
            R"({"objective":"o","status":"active","tokenBudget":5,"tokensUsed":0,"timeUsedSeconds":0})");
}

TEST(ThreadGoalStatus, WritesEveryName) {
  using enum ThreadGoalStatus;
  check_writes<ThreadGoalStatus>({
      {active, "\"active\""},
      {paused, "\"paused\""},
      {blocked, "\"blocked\""},
      {usage_limited, "\"usageLimited\""},
      {budget_limited, "\"budgetLimited\""},
      {complete, "\"complete\""},
  });
}

// The goal command's operation arrives inside a buffered command only.
TEST(GoalOperation, Reads) {
  using enum ThreadGoalStatus;
  // Kinds may be given by position, so 1 is `set` and 3 is past the end. For `set`, an absent or
  // null objective or status is empty, but `replace` must be a boolean. `refresh` ignores the
  // other keys, so its malformed `replace` passes. The length in an array error leaves out the
  // tag: ["set","o"] counts as 1 of 3.
  check_reads<GoalOperation>({
      {R"({"kind":"set","objective":"o","replace":false})", buffered, SetGoal{"o", {}, false}},
      {R"({"replace":true,"status":"usageLimited","kind":"set"})", buffered, SetGoal{{}, usage_limited, true}},
      {R"({"kind":"set","objective":null,"status":{"paused":{}},"replace":true})", buffered, SetGoal{{}, paused, true}},
      {R"({"kind":1,"replace":true})", buffered, SetGoal{{}, {}, true}},
      {R"(["set","o","complete",false])", buffered, SetGoal{"o", complete, false}},
      {R"({"kind":"refresh","objective":"x","replace":"?"})", buffered, RefreshGoal{}},
      {R"({"kind":"clear"})", buffered, ClearGoal{}},
      {R"({"kind":"set","objective":"o"})", buffered, Fails{"missing field `replace`"}},
      {R"({"kind":"set","replace":null})", buffered, Fails{"invalid type: null, expected a boolean"}},
      {R"({"kind":"set","replace":"yes"})", buffered, Fails{"invalid type: string \"yes\", expected a boolean"}},
      {R"({"kind":"set","status":"done","replace":true})", buffered,
       Fails{"unknown variant `done`, " + std::string(six_statuses)}},
      {R"({"kind":"set","replace":true,"replace":true})", buffered, Fails{"duplicate field `replace`"}},
      {R"({"kind":"Set","replace":true})", buffered,
       Fails{"unknown variant `Set`, expected one of `refresh`, `set`, `clear`"}},
      {R"({"kind":3})", buffered, Fails{"invalid value: integer `3`, expected variant index 0 <= i < 3"}},
      {R"({"replace":true})", buffered, Fails{"missing field `kind`"}},
      {R"({"kind":"clear","kind":"clear"})", buffered, Fails{"duplicate field `kind`"}},
      {R"(["set","o"])", buffered, Fails{"invalid length 1, expected struct variant GoalOperation::Set with 3 elements"}},
      {R"("refresh")", buffered, Fails{"invalid type: string \"refresh\", expected internally tagged enum GoalOperation"}},
  });
}

}  // namespace
}  // namespace orvo::protocol
