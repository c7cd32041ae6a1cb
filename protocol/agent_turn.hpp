#pragma once

// One turn of a task: from the prompt handed to the agent until it finishes,
// fails or is interrupted.

#include <cstdint>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/checkpoint.hpp"

namespace orvo::protocol {

enum class TurnStatus : std::uint8_t { running, completed, failed, interrupted };

struct AgentTurn {
  Uuid id;  // what messages and transcript blocks name in their `turn_id`
  // The turn's number within its task, from 1; commands name turns by it.
  std::uint64_t turn_count = 0;
  TurnStatus status = TurnStatus::running;
  // The agent started a native turn for it: forks and rewinds of the
  // provider's own conversation count these.
  bool provider_turn_started = false;
  // Where a copy of the provider's conversation made from this turn ends.
  std::optional<std::string> provider_resume_at;
  std::uint64_t started_at = 0;  // in the front end's unit
  std::optional<std::uint64_t> completed_at;
  std::optional<Checkpoint> checkpoint;
  friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
};

ORVO_JSON_DECLARE(TurnStatus);
ORVO_JSON_DECLARE(AgentTurn);

}  // namespace orvo::protocol
