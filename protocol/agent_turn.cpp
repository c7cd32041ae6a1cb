#include "protocol/agent_turn.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<TurnStatus>) {
  using E = TurnStatus;
  return json::enumeration("TurnStatus", json::enum_value(E::running, "running"),
                           json::enum_value(E::completed, "completed"), json::enum_value(E::failed, "failed"),
                           json::enum_value(E::interrupted, "interrupted"));
}
ORVO_JSON_DEFINE(TurnStatus);

// `completed_at` and `checkpoint` are written as null when absent,
// `provider_resume_at` is left out. In the array form `completed_at` must be
// given (null will do).
constexpr auto json_record(json::Of<AgentTurn>) {
  using T = AgentTurn;
  return json::record("AgentTurn",
                      json::field("id", &T::id),
                      json::field("turn_count", &T::turn_count).with<json::Usize>(),
                      json::field("status", &T::status),
                      json::field("provider_turn_started", &T::provider_turn_started).defaulted(),
                      json::field("provider_resume_at", &T::provider_resume_at).defaulted().omit_empty(),
                      json::field("started_at", &T::started_at),
                      json::field("completed_at", &T::completed_at),
                      json::field("checkpoint", &T::checkpoint).defaulted());
}
ORVO_JSON_DEFINE(AgentTurn);

}  // namespace orvo::protocol
