/*
 * Checks the JSON form of a turn, reading and writing, together with the list of turns and the
 * status names. Two builders supply the expected values: agent_turn() for the shortest record and
 * finished() for one with every member in use. The read table runs them against object and array
 * inputs and against refusals with exact messages, and the write table then fixes the text
 * produced for the same two values.
 */
#include "protocol/agent_turn.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"

// Appended to the message for an unknown status, so its order and spelling must follow the list
// the reader prints.
constexpr std::string_view four_statuses = "expected one of `running`, `completed`, `failed`, `interrupted`";

// Sets only what a turn must have. The flag stays false and the resume point, end time and
// checkpoint stay empty, which is what absent keys have to produce.
AgentTurn agent_turn(TurnStatus status = TurnStatus::running) {
  return AgentTurn{.id = *Uuid::parse(ID), .turn_count = 1, .status = status, .started_at = 10};
}

AgentTurn finished() {
  // Starts from the short record and overwrites it, so `started_at` remains 10. The checkpoint's
  // status is not set: the row expecting this value supplies "ready", which must therefore be the
  // default.
  auto t = agent_turn(TurnStatus::completed);
  t.turn_count = 2;
  t.provider_turn_started = true;
  t.provider_resume_at = "msg_01";
  t.completed_at = 20;
  t.checkpoint = Checkpoint{.turn_count = 2, .git_ref = "r", .created_at = 5};
  return t;
}

TEST(AgentTurn, Reads) {
  const std::string head = R"({"id":")" ID R"(",)";
  // The array failures count up to the first required slot that is lacking. After three values the
  // flag and resume point are defaulted, and `started_at` in the sixth slot is not, hence length 5
  // for both three and four values. Six values fail at `completed_at`, which an object may omit
  // but an array may not. In the row with status 3, the opening takes 45 characters and
  // `"turn_count":1,` another 15, so the digit stands at column 70.
  check_reads<AgentTurn>({
      {head + R"("turn_count":1,"status":"running","started_at":10})", all, agent_turn()},
      {R"({"checkpoint":{"turn_count":2,"git_ref":"r","status":"ready","created_at":5},"completed_at":20,)"
       R"("started_at":10,"provider_resume_at":"msg_01","provider_turn_started":true,"status":"completed",)"
       R"("turn_count":2,"x":{"a":[{}]},"id":")" ID R"("})",
       all, finished()},
      // Null is absence for the three optional keys, refused for the flag.
      {head + R"("turn_count":1,"status":"running","provider_resume_at":null,"started_at":10,"completed_at":null,)"
              R"("checkpoint":null})",
       all, agent_turn()},
      {head + R"("turn_count":1,"status":"running","provider_turn_started":null,"started_at":10})", in_memory,
       Fails{"invalid type: null, expected a boolean"}},
      {head + R"("turn_count":1,"status":{"failed":null},"started_at":10})", all, agent_turn(TurnStatus::failed)},
      {head + R"("turn_count":1,"status":"Running","started_at":10})", in_memory,
       Fails{"unknown variant `Running`, " + std::string(four_statuses)}},
      {head + R"("turn_count":1,"status":3,"started_at":10})", text, Fails{"expected value at line 1 column 70"}},
      {head + R"("turn_count":1,"status":"running"})", in_memory, Fails{"missing field `started_at`"}},
      {R"({"turn_count":1,"started_at":10})", in_memory, Fails{"missing field `id`"}},
      {head + R"("turn_count":1,"status":"running","status":"running","started_at":10})", in_memory,
       Fails{"duplicate field `status`"}},
      // The turn count is a size count, the times u64.
      {head + R"("turn_count":-1,"status":"running","started_at":10})", in_memory,
       Fails{"invalid value: integer `-1`, expected usize"}},
      {head + R"("turn_count":1.0,"status":"running","started_at":10})", in_memory,
       Fails{"invalid type: floating point `1.0`, expected usize"}},
      {head + R"("turn_count":1,"status":"running","started_at":-1})", in_memory,
       Fails{"invalid value: integer `-1`, expected u64"}},
      {head + R"("turn_count":1,"status":"running","started_at":10,"completed_at":-1})", in_memory,
       Fails{"invalid value: integer `-1`, expected u64"}},
      {head + R"("turn_count":1,"status":"running","started_at":10,"checkpoint":{}})", in_memory,
       Fails{"missing field `turn_count`"}},
      // Array form: the flag, the resume point and the checkpoint may be
      // left off where no required value follows them.
      {R"([")" ID R"(",1,"running",false,null,10,null])", all, agent_turn()},
      {R"([")" ID R"(",1,"running",false,null,10,null,null])", all, agent_turn()},
      {R"([")" ID R"(",1,"running"])", in_memory,
       Fails{"invalid length 5, expected struct AgentTurn with 8 elements"}},
      {R"([")" ID R"(",1,"running",false])", in_memory,
       Fails{"invalid length 5, expected struct AgentTurn with 8 elements"}},
      {R"([")" ID R"(",1,"running",false,null,10])", in_memory,
       Fails{"invalid length 6, expected struct AgentTurn with 8 elements"}},
  });
  // An empty list is a value, but null is not accepted in its place.
  check_reads<std::vector<AgentTurn>>({
      {"[]", all, std::vector<AgentTurn>{}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"[1]", in_memory, Fails{"invalid type: integer `1`, expected struct AgentTurn"}},
  });
}

TEST(AgentTurn, WritesNullForMissingEndAndCheckpointButNoResumePoint) {
  // The absent end time and checkpoint are written as null, whereas an absent resume point leaves
  // no key. A checkpoint read without `files`, `additions` and `deletions` is written with them,
  // so the output can be longer than the input it came from.
  check_writes<AgentTurn>({
      {agent_turn(),
       R"({"id":")" ID R"(","turn_count":1,"status":"running","provider_turn_started":false,"started_at":10,)"
       R"("completed_at":null,"checkpoint":null})"},
      {finished(),
       R"({"id":")" ID R"(","turn_count":2,"status":"completed","provider_turn_started":true,)"
       R"("provider_resume_at":"msg_01","started_at":10,"completed_at":20,"checkpoint":{"turn_count":2,"git_ref":"r",)"
       R"("status":"ready","files":[],"additions":0,"deletions":0,"created_at":5}})"},
  });
  // The turns above write only two of the four names, so each is checked here directly.
  check_writes<TurnStatus>({
      {TurnStatus::running, R"("running")"},
      {TurnStatus::completed, R"("completed")"},
      {TurnStatus::failed, R"("failed")"},
      {TurnStatus::interrupted, R"("interrupted")"},
  });
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
