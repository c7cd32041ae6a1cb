// The records that workspace operations carry inside their bodies: the
// agent invocation of a commit message and the source of a review diff.
// Their own family, so that the operation union compiles beside only their
// entry points.

#include "protocol/workspace_operation.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

// Every key is part of the array form: the two optional values are given
// there as values or null.
constexpr auto json_record(json::Of<AgentInvocation>) {
  return json::record("AgentInvocation",
                      json::field("provider", &AgentInvocation::provider),
                      json::field("binary", &AgentInvocation::binary),
                      json::field("model", &AgentInvocation::model),
                      json::field("reasoning_effort", &AgentInvocation::reasoning_effort));
}
ORVO_JSON_DEFINE(AgentInvocation);

namespace review_diff_source {

constexpr auto json_record(json::Of<LastTurn>) {
  return json::record("LastTurn",
                      json::field("session_id", &LastTurn::session_id),
                      json::field("turn_id", &LastTurn::turn_id),
                      json::field("turn_count", &LastTurn::turn_count).with<json::Usize>());
}

constexpr auto json_union(json::Of<ReviewDiffSource>) {
  return json::union_of("ReviewDiffSource", json::externally_tagged(),
                        json::struct_variant<LastTurn>("lastTurn"),
                        json::unit_variant<Uncommitted>("uncommitted"),
                        json::unit_variant<Unstaged>("unstaged"),
                        json::unit_variant<Staged>("staged"),
                        json::unit_variant<Committed>("committed"),
                        json::unit_variant<Branch>("branch"));
}
ORVO_JSON_DEFINE(ReviewDiffSource);

}  // namespace review_diff_source

}  // namespace orvo::protocol
