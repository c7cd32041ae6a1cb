#pragma once

// Branching a task at one of its responses into a new task, and taking a
// task back to just before one of its user messages. Both cut the
// provider's own conversation at the same place as the task, so that the
// agent remembers exactly what the user sees, and both call the agent with
// no lock of the core held: a stuck agent holds up only its own task.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "providers/common/provider_transport.hpp"
#include "core/session_runtimes.hpp"
#include "store/task_state.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/provider_fork_request.hpp"
#include "protocol/response_payload.hpp"
#include "protocol/settings.hpp"

namespace orvo::core {

// The parts of the daemon core a fork or a rewind works on.
struct TaskBranchAccess {
  std::mutex& task_state_mutex;  // guards `store` and `state`
  store::TaskStore& store;
  store::TaskState& state;
  SessionRuntimeRegistry& runtimes;
  const providers::ProviderLaunchers& launchers;
  protocol::DaemonSettings settings;  // a copy taken for this command
};

// "Base (n)" with n a decimal of at least 2 (one leading "+" allowed, at
// most 2^64-1) and a non-empty base: the base and n; else nothing.
std::optional<std::pair<std::string_view, std::uint64_t>> parse_copy_counter_suffix(std::string_view title);

// The title of a copy of `source` among the titles of its project (the
// source included): the base and one more than the highest counter in use.
std::string next_copy_title(std::string_view source, const std::vector<std::string>& project_titles);

// A copy of one provider's own conversation, made by that provider's
// service in `services`.
Result<protocol::ProviderSessionForkResult> fork_provider_session(const providers::NativeForkServices& services,
                                                                  protocol::ProviderSessionForkRequest request);

// A new stored task holding the source's first `turn_count` turns, whose
// provider conversation is a copy of the source's cut after that turn.
Result<protocol::SessionForkedPayload> fork_task_from_response(const TaskBranchAccess& access, const Uuid& source_id,
                                                               std::uint64_t turn_count);

// What becomes of the task's provider cursor after a rewind.
struct ProviderRewindOutcome {
  std::optional<protocol::ProviderResumeCursor> cursor;  // none: unchanged
  std::map<std::string, std::string> message_ids;        // the copies' ids (Claude Code only)
  bool clear_cursor = false;
};

// The counts of a rewind that drops the turns from position `keep` on.
struct RewindCounts {
  std::uint64_t keep = 0;
  std::uint64_t removed_native = 0;
  std::uint64_t kept_native = 0;
  std::optional<std::string> resume_at;  // of the last kept turn
};

Result<ProviderRewindOutcome> rewind_provider_conversation(const TaskBranchAccess& access,
                                                           const protocol::AgentSession& task,
                                                           const std::filesystem::path& cwd,
                                                           const std::filesystem::path& binary, RewindCounts counts);

// The task back at the state before the user message of turn `turn_count`:
// working tree, provider conversation and record.
Result<protocol::SessionRewoundPayload> rewind_task_to_message(const TaskBranchAccess& access, const Uuid& session_id,
                                                               std::uint64_t turn_count);

}  // namespace orvo::core
