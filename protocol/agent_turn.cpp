#include "protocol/agent_turn.hpp"

#include "json/json.hpp"

// `completed_at` and `checkpoint` are written as null when absent,
// `provider_resume_at` is left out. In the array form `completed_at` must be
// given (null will do).
template <>
struct orvo::json::Record<orvo::protocol::AgentTurn> {
  using T = orvo::protocol::AgentTurn;
  static constexpr std::string_view name = "AgentTurn";
  static inline const auto fields = std::tuple{
      json::field("id", &T::id),
      json::field("turn_count", &T::turn_count).with<json::Usize>(),
      json::field("status", &T::status),
      json::field("provider_turn_started", &T::provider_turn_started).defaulted(),
      json::field("provider_resume_at", &T::provider_resume_at).defaulted().omit_empty(),
      json::field("started_at", &T::started_at),
      json::field("completed_at", &T::completed_at),
      json::field("checkpoint", &T::checkpoint).defaulted(),
  };
};

using orvo::protocol::AgentTurn;
ORVO_DEFINE_RECORD_CODEC(AgentTurn)
