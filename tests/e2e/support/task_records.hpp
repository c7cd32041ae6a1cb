#pragma once

// Task records as the desktop stores them, for tests that fork or rewind
// tasks through the daemon: a project, a task of finished turns, and the
// checkpoint refs its turns would have left in the project's repository.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/agent_session.hpp"
#include "protocol/command_records.hpp"
#include "tests/support/git_repo.hpp"
#include "workspace/checkpoint_refs.hpp"

namespace orvo::e2e {

inline protocol::Project project_at(std::filesystem::path path) {
  return protocol::Project{.id = Uuid::new_v4(), .name = "project", .path = std::move(path), .created_at = 1};
}

// A task of `turns` finished turns, each begun by the provider, with a user
// and an assistant message, a resume point "rN" and a checkpoint.
inline protocol::AgentSession task_with_turns(const protocol::Project& owner, protocol::ProviderKind provider,
                                              std::optional<protocol::ProviderResumeCursor> cursor,
                                              std::uint64_t turns, std::string title = "Source") {
  protocol::AgentSession task;
  task.id = Uuid::new_v4();
  task.title = std::move(title);
  task.project_id = owner.id;
  task.provider = provider;
  task.model = "model-a";
  task.created_at = 10;
  task.updated_at = 20;
  task.provider_cursor = std::move(cursor);
  for (std::uint64_t n = 1; n <= turns; ++n) {
    const Uuid turn = Uuid::new_v4();
    task.turns.push_back(protocol::AgentTurn{
        .id = turn,
        .turn_count = n,
        .status = protocol::TurnStatus::completed,
        .provider_turn_started = true,
        .provider_resume_at = "r" + std::to_string(n),
        .started_at = n,
        .completed_at = n,
        .checkpoint = protocol::Checkpoint{.turn_count = n, .git_ref = workspace::turn_ref(task.id, n)}});
    task.messages.push_back(protocol::Message{.id = Uuid::new_v4(), .turn_id = turn,
                                              .role = protocol::MessageRole::user,
                                              .content = "ask " + std::to_string(n), .created_at = n});
    task.messages.push_back(protocol::Message{.id = Uuid::new_v4(), .turn_id = turn,
                                              .role = protocol::MessageRole::assistant,
                                              .content = "answer " + std::to_string(n), .created_at = n});
  }
  return task;
}

// The turn refs of turns 0..n, and turn-start and turn-diff refs from 1,
// all at the HEAD of the repository at `repo`.
inline void seed_turn_refs(const std::filesystem::path& repo, const Uuid& task, std::uint64_t n) {
  const std::string head = test_support::trimmed(test_support::git_ok(repo, {"rev-parse", "HEAD"}));
  for (std::uint64_t i = 0; i <= n; ++i) {
    test_support::git_ok(repo, {"update-ref", workspace::turn_ref(task, i), head});
    if (i == 0) continue;
    test_support::git_ok(repo, {"update-ref", workspace::turn_start_ref(task, i), head});
    test_support::git_ok(repo, {"update-ref", workspace::turn_diff_ref(task, i), head});
  }
}

}  // namespace orvo::e2e
