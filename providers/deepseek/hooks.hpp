#pragma once

// What the driver thread hands to the session-event translation, the
// approvals and questions and the background-work report. Each server
// message kind has one entry point here.

#include <memory>
#include <string>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/pool.hpp"
#include "providers/deepseek/state.hpp"

namespace orvo::providers::deepseek {

// The session a driver thread serves, as its handlers see it.
struct DeepSeekSessionLink {
  std::shared_ptr<PooledDeepSeekServer> server;
  std::string session_id;
  protocol::RuntimeEventSender events;
  SharedDeepSeekRuntimeMode runtime_mode;
};

// A session event ("session/event" bodies, and the events a recovery
// replays); `view` is null when the body has none. Drops every event whose
// seq is not past `state.last_seq`.
void translate_deepseek_event(const json::Value& event, const json::Value* view,
                              const protocol::RuntimeEventSender& events, DeepSeekDriverState& state);

// `rpc_id` is the message's own "rpcId" member, null when absent.
void handle_deepseek_approval_requested(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                        const json::Value& body, const json::Value* rpc_id);
void handle_deepseek_approval_resolved(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                       const json::Value& body);
void handle_deepseek_question_requested(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                        const json::Value& body, const json::Value* rpc_id);
void handle_deepseek_question_resolved(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                       const json::Value& body);

// A "session/jobs" body.
void report_deepseek_jobs(DeepSeekSessionLink& link, const json::Value& body);

}  // namespace orvo::providers::deepseek
