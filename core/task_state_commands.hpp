#pragma once

// The commands through which the front end reads and writes the stored
// projects, tasks and composer drafts, and stores, imports, reads and sweeps
// blobs and attachments. A save merges each submitted task into the record
// the daemon holds, so that an older picture of a running task does not
// overwrite what its runtime has recorded since.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "store/composer_draft_store.hpp"
#include "core/session_runtimes.hpp"
#include "store/task_state.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command.hpp"
#include "protocol/response_payload.hpp"

namespace orvo::core {

// The parts of the daemon core these commands work on, each with the lock
// that guards it.
struct StoredStateAccess {
  std::mutex& task_state_mutex;  // guards `store` and `state`
  store::TaskStore& store;
  store::TaskState& state;
  const RemovedSessionSet& removed_sessions;
  const SessionRuntimeRegistry& runtimes;
  const store::ComposerDraftStore& composer_drafts;
  const std::filesystem::path& default_cwd;
  const std::filesystem::path& attachments_dir;
  const store::SettingsNotice& notice;  // where a sweep that could not finish says so
};

// Carries out a task-state, draft, blob or attachment command; nothing for
// any other command.
std::optional<Result<protocol::ResponsePayload>> handle_stored_state_command(protocol::Command& command,
                                                                             const StoredStateAccess& access);

enum class MergeOutcome { keep_stored, take_submitted };

// Which copy of a task a save keeps: the stored record the daemon holds or
// the one the front end submitted. `running_runtime` is the runtime the task
// runs under, if it runs.
MergeOutcome choose_merge_outcome(const protocol::AgentSession& stored, const protocol::AgentSession& submitted,
                                  const std::optional<Uuid>& running_runtime);

// Merges the submitted copy into the stored record in place.
void merge_submitted_session(protocol::AgentSession& stored, protocol::AgentSession submitted,
                             const std::optional<Uuid>& running_runtime);

// For each id in order, a copy of the first task with that id; ids without
// a task are skipped, repeated ids answered again. The caller holds the
// task-state lock.
std::vector<protocol::AgentSession> collect_sessions_by_id(std::span<const Uuid> ids, const store::TaskState& state);

// Merges a whole save into the state: projects, the submitted tasks not
// removed in this run, the pruning of empty projectless projects. Marks the
// submitted tasks changed and returns their ids in submitted order.
std::vector<Uuid> merge_task_state(store::TaskState& state, protocol::command::SaveTaskState save,
                                   const RemovedSessionSet& removed_sessions,
                                   const std::unordered_map<Uuid, Uuid>& running);

}  // namespace orvo::core
