#pragma once

// The daemon core: the object behind the server's DaemonHandler. It owns the
// settings, the stored tasks, the running sessions and the other state the
// commands work on, each under a lock of its own; no lock guards a
// whole command.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "store/composer_draft_store.hpp"
#include "core/daemon_handler.hpp"
#include "store/daemon_settings_store.hpp"
#include "providers/common/provider_transport.hpp"
#include "core/session_runtimes.hpp"
#include "core/task_fork.hpp"
#include "store/task_state.hpp"
#include "core/turn_checkpoint.hpp"
#include "usage/curl.hpp"
#include "usage/logs.hpp"

namespace orvo::core {

// How start-up finds and moves the projectless workspaces of an earlier
// on-disk layout, and where it reports a move that failed. The default
// selects nothing.
struct ProjectlessMigration {
  std::function<bool(const std::filesystem::path&)> is_legacy_workspace;
  std::function<Result<std::filesystem::path>(std::filesystem::path)> migrate;
  std::function<void(const std::string&)> warn;
};

// The daemon's own: the older layouts under the projectless root, moved
// there; `warn` receives each failure's text.
ProjectlessMigration projectless_migration(std::function<void(const std::string&)> warn);

class DaemonCore final : public DaemonHandler {
 public:
  // `notice` takes the lines the stores write while the core runs (a
  // damaged drafts file moved aside, a sweep that could not finish).
  DaemonCore(store::DaemonSettingsStore settings, store::TaskStore store, store::TaskState state, providers::ProviderLaunchers launchers,
             std::filesystem::path default_cwd, store::SettingsNotice notice = store::write_notice_to_stderr,
             std::filesystem::path curl_program = std::filesystem::path(usage::kSystemCurl));

  Result<protocol::ResponsePayload> handle(protocol::Request request, RequestContext context) override;
  void shutdown() override;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& attachments_dir() const { return attachments_dir_; }
  const std::filesystem::path& default_cwd() const { return default_cwd_; }
  // A copy of the settings, taken under their lock.
  protocol::DaemonSettings settings() const { return settings_.copy(); }
  // Runs `body` on the task state under the task-state lock.
  template <class F>
  decltype(auto) with_task_state(F&& body) {
    std::lock_guard lock(task_state_mutex_);
    return std::forward<F>(body)(task_state_);
  }
  const RemovedSessionSet& removed_sessions() const { return removed_sessions_; }
  std::size_t running_sessions() const { return runtimes_.size(); }

 private:
  Result<protocol::ResponsePayload> attach_session(const Uuid& session_id);
  Result<protocol::ResponsePayload> start(protocol::command::Start command, RequestContext context);
  Result<protocol::ResponsePayload> close_session(const Uuid& session_id, const Uuid& runtime_id);
  Result<protocol::ResponsePayload> remove_session(const Uuid& session_id);
  Result<protocol::ResponsePayload> run_session_command(const Uuid& session_id, const Uuid& runtime_id,
                                                        protocol::Command command);
  TaskBranchAccess branch_access();
  protocol::ResponsePayload load_usage_history(const protocol::command::LoadUsageHistory& command);
  Result<protocol::ResponsePayload> terminal_command(const protocol::Command& command, const Uuid& terminal_id,
                                                     const Uuid& runtime_id);

  store::DaemonSettingsStore settings_;  // locks itself
  const providers::ProviderLaunchers launchers_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path attachments_dir_;
  const std::filesystem::path default_cwd_;
  store::SettingsNotice notice_;
  store::ComposerDraftStore composer_drafts_;  // locks itself
  const std::filesystem::path curl_program_;  // for the plan-usage fetches

  // Guards task_state_ and every use of store_; held across a whole save.
  // The removed-session set's lock and the store's lock may be taken inside
  // it; the registry lock never is.
  std::mutex task_state_mutex_;
  store::TaskStore store_;
  store::TaskState task_state_;
  RemovedSessionSet removed_sessions_;

  SessionRuntimeRegistry runtimes_;
  TurnCheckpointLocks turn_checkpoint_locks_;  // locks itself; taken before the task-state lock

  // Locks itself: a history scan holds its scan lock throughout, taken with
  // no core lock held and taking none inside it.
  usage::UsageLogCache usage_logs_;

  // Guards terminals_: terminal id to the runtime that owns it. Nothing is
  // taken inside it.
  std::mutex terminal_mutex_;
  std::unordered_map<Uuid, Uuid> terminals_;
};

// Opens the core at start-up from the loaded settings and the task store:
// loads the stored tasks ("could not load Orvo task database" over the
// cause), moves the projectless workspaces `migration` selects (saving after
// each), and prepares the empty registries. A move that fails is passed to
// `migration.warn` and leaves its project as stored: one deleted folder must
// not hide every task. A failed save after a move fails the start.
// `notice` takes the stores' lines, at start-up and later; `curl_program`
// is the curl the plan-usage fetches run (tests give a fake).
Result<std::shared_ptr<DaemonCore>> open_daemon_core(store::DaemonSettingsStore settings, store::TaskStore store,
                                                     providers::ProviderLaunchers launchers,
                                                     const ProjectlessMigration& migration = {},
                                                     store::SettingsNotice notice = store::write_notice_to_stderr,
                                                     std::filesystem::path curl_program =
                                                         std::filesystem::path(usage::kSystemCurl));

}  // namespace orvo::core
