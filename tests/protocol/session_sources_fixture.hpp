#pragma once

// Fixed sources for the stored-task operations: ids numbered 1, 2, 3… in
// the order drawn, and a clock standing still at a chosen time; and the ids
// the tests of those operations share.

#include <chrono>
#include <cstdint>
#include <memory>

#include "protocol/agent_session.hpp"
#include "protocol/session_sources.hpp"

namespace orvo::protocol::testing {

inline const Uuid task_id = *Uuid::parse("0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11");
inline const Uuid project_id = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f");
inline const Uuid turn_a = *Uuid::parse("7d1e0c1a-5b2f-4f3e-8a9b-0c1d2e3f4a5b");
inline const Uuid turn_b = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Every member other than the lists set, none at its default.
inline AgentSession filled_task() {
  return AgentSession{.id = task_id,
                      .title = "Mine",
                      .auto_title = "Auto",
                      .project_id = project_id,
                      .workspace = WorktreeWorkspace{"/w/tree", "feature"},
                      .provider = ProviderKind::claude,
                      .model = "opus",
                      .runtime_mode = RuntimeMode::plan,
                      .interaction_mode = InteractionMode::plan,
                      .reasoning_effort = "high",
                      .service_tier = "flex",
                      .context_window = "1m",
                      .agent_preset = "reviewer",
                      .status = SessionStatus::waiting,
                      .created_at = 1,
                      .updated_at = 2,
                      .last_reply_at = 3,
                      .provider_cursor = ClaudeResumeCursor{.session_id = "c"},
                      .available_commands = {{"init", ""}},
                      .thread_goal = ThreadGoal{"ship it", ThreadGoalStatus::active, 1, 2, 3},
                      .context_usage = ContextUsage{1, 2},
                      .runtime_event_cursor = RuntimeEventCursor{turn_a, turn_b, 4},
                      .provider_session_id = "legacy"};
}

inline Uuid numbered_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x40;  // version 4, like a drawn one
  bytes[8] = 0x80;
  bytes[15] = n;
  return Uuid(bytes);
}

inline std::chrono::system_clock::time_point at_millis(std::int64_t millis) {
  return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(millis);
}

inline SessionSources fixed_sources(std::chrono::system_clock::time_point now = at_millis(1'700'000'000'999)) {
  auto next = std::make_shared<std::uint8_t>(0);
  return SessionSources{[now] { return now; }, [next] { return numbered_id(++*next); }};
}

}  // namespace orvo::protocol::testing
