/*
 * Routes each client command to a running driver, the saved task state or a daemon-wide service,
 * and answers with a payload or an error. Opening the core loads the saved tasks and moves old
 * projectless folders before the object exists, so handlers start from the migrated list. Task
 * state and terminals each have their own mutex, and running drivers live in a registry. Driver
 * start-up, command dispatch to a driver and usage downloads run without either mutex, because
 * they can be slow.
 */
#include "core/daemon_core.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <system_error>
#include <utility>

#include "base/channel.hpp"
#include "providers/common/command_env.hpp"
#include "base/error_context.hpp"
#include "computer_use/permissions.hpp"
#include "workspace/projectless.hpp"
#include "workspace/projectless_root.hpp"
#include "store/paths.hpp"
#include "store/task_save.hpp"
#include "core/plan_usage_command.hpp"
#include "usage/history.hpp"
#include "usage/model_rates.hpp"
#include "core/task_fork.hpp"
#include "core/task_state_commands.hpp"
#include "workspace/operations.hpp"
#include "catalogs/slash_command_catalog.hpp"
#include "catalogs/skill_switches.hpp"
#include "catalogs/skills_catalog.hpp"
#include "catalogs/provider_probe.hpp"
#include "protocol/provider.hpp"

namespace orvo::core {

namespace cmd = protocol::command;
using protocol::ResponsePayload;

namespace {

// The session commands from prompt to fork, which reach the running
// driver through its transport.
bool is_runtime_command(const protocol::Command& command) {
  // Relies on the order of the alternatives in the command variant. Were Prompt at 3 and Fork at
  // 9, indexes 3 to 9 would all go to the driver. An alternative added between the two is
  // therefore routed there without a change here, and one moved outside them no longer is.
  const std::size_t index = command.index();
  return index >= protocol::Command(cmd::Prompt{}).index() && index <= protocol::Command(cmd::Fork{}).index();
}

std::string terminal_not_running(const Uuid& terminal_id) {
  return "daemon terminal " + terminal_id.to_string() + " is not running";
}

constexpr std::string_view kNoTerminals = "daemon terminals are not supported on this platform";

}  // namespace

// Several members are derived from `store.paths` before `store` is moved into store_, and the
// draft store is opened with notice_. Members are initialised in the order the class declares
// them, not the order of this list, so the declarations must keep store_ after those users and
// notice_ before composer_drafts_.
DaemonCore::DaemonCore(store::DaemonSettingsStore settings, store::TaskStore store, store::TaskState state, providers::ProviderLaunchers launchers,
                       std::filesystem::path default_cwd, store::SettingsNotice notice,
                       std::filesystem::path curl_program)
    : settings_(std::move(settings)),
      launchers_(std::move(launchers)),
      data_dir_(store::data_folder_of(store.paths.database_path)),
      attachments_dir_(store::attachments_folder_of(store.paths.database_path)),
      default_cwd_(std::move(default_cwd)),
      notice_(std::move(notice)),
      composer_drafts_(store::open_composer_draft_store(store.paths.database_path, notice_)),
      curl_program_(std::move(curl_program)),
      store_(std::move(store)),
      task_state_(std::move(state)) {}

// The tests run from top to bottom and a matching branch returns, so a branch may move parts out
// of the command without a later test seeing it emptied. Errors raised through ORVO_TRY become the
// reply.
Result<ResponsePayload> DaemonCore::handle(protocol::Request request, RequestContext context) {
  auto& command = request.command;
  if (std::holds_alternative<cmd::AttachSession>(command)) return attach_session(request.session_id);
  if (auto* start_command = std::get_if<cmd::Start>(&command)) {
    return start(std::move(*start_command), std::move(context));
  }
  if (is_runtime_command(command)) {
    return run_session_command(request.session_id, request.runtime_id, std::move(command));
  }
  // The reply carries a copy, so later updates do not reach into a payload already on its way.
  if (std::holds_alternative<cmd::GetSettings>(command)) return protocol::SettingsPayload{settings_.copy()};
  if (auto* update = std::get_if<cmd::UpdateSettings>(&command)) {
    ORVO_TRY_VOID(store::update_daemon_settings(settings_, std::move(update->settings)));
    return protocol::AckPayload{};
  }
  // This can block for as long as the user takes to answer the system's prompts, so neither mutex
  // is held around it.
  if (auto* probe = std::get_if<cmd::ProbeComputerPermissions>(&command)) {
    return protocol::ComputerPermissionsPayload{ORVO_TRY(computer_use::probe_computer_permissions(probe->prompt))};
  }
  if (std::holds_alternative<cmd::RemoveSession>(command)) return remove_session(request.session_id);
  if (std::holds_alternative<cmd::CloseSession>(command)) {
    return close_session(request.session_id, request.runtime_id);
  }
  if (std::holds_alternative<cmd::OpenTerminal>(command)) {
    // A terminal's shell would run in the login environment; the capture
    // runs once per daemon, whatever comes of the terminal.
    providers::ensure_login_environment();
    return fail(std::string(kNoTerminals));
  }
  if (std::holds_alternative<cmd::WriteTerminal>(command) || std::holds_alternative<cmd::ResizeTerminal>(command) ||
      std::holds_alternative<cmd::CloseTerminal>(command)) {
    // For terminal commands the request's session_id field holds the terminal's id.
    return terminal_command(command, request.session_id, request.runtime_id);
  }
  // An empty result means the command is not one of the stored-state kind, and the tests below go
  // on with it. A filled one is the final answer, error or not.
  if (auto reply = handle_stored_state_command(
          command, StoredStateAccess{task_state_mutex_, store_, task_state_, removed_sessions_, runtimes_,
                                     composer_drafts_, default_cwd_, attachments_dir_, notice_})) {
    return std::move(*reply);
  }
  if (auto* fork = std::get_if<cmd::ForkSessionFromResponse>(&command)) {
    return fork_task_from_response(branch_access(), request.session_id, fork->turn_count);
  }
  if (auto* rewind = std::get_if<cmd::RewindSessionToMessage>(&command)) {
    return rewind_task_to_message(branch_access(), request.session_id, rewind->turn_count);
  }
  if (auto* fork = std::get_if<cmd::ForkProviderSession>(&command)) {
    auto result = ORVO_TRY(fork_provider_session(launchers_.native_forks, std::move(fork->request)));
    return protocol::ProviderSessionForkedPayload{std::move(result)};
  }
  if (auto* fetch = std::get_if<cmd::FetchPlanUsage>(&command)) {
    return fetch_plan_usage(*fetch, usage::UsageSystem{.curl = curl_program_});
  }
  if (auto* history = std::get_if<cmd::LoadUsageHistory>(&command)) return load_usage_history(*history);
  if (auto* workspace = std::get_if<cmd::Workspace>(&command)) {
    // The callbacks below let the workspace code record a checkpoint or look up slash commands
    // without knowing this class. They capture locals by reference and this core by pointer, so
    // they must not be kept beyond the call.
    const TurnCheckpointAccess access{task_state_mutex_, store_, task_state_, turn_checkpoint_locks_};
    auto record_turn = [&](const protocol::workspace_operation::CaptureTurn& capture) {
      return record_turn_checkpoint(access, capture.cwd, capture.session_id, capture.turn_count);
    };
    auto discover = [this](const protocol::workspace_operation::DiscoverSlashCommands& discovery) {
      return catalogs::discover_slash_commands(discovery.provider, discovery.project_root, discovery.binary_override,
                                               {}, platform::process_env(), notice_);
    };
    auto result =
        ORVO_TRY(workspace::run_workspace_command(std::move(workspace->operation), record_turn, discover));
    return protocol::WorkspacePayload{std::move(result)};
  }
  if (auto* load = std::get_if<cmd::LoadSkills>(&command)) {
    return protocol::SkillsCatalogPayload{
        catalogs::load_skills_catalog(catalogs::collect_skill_roots(load->projects), notice_)};
  }
  if (auto* switch_skills = std::get_if<cmd::SetSkillsEnabled>(&command)) {
    ORVO_TRY_VOID(catalogs::set_skills_enabled(switch_skills->dirs, switch_skills->enabled));
    return protocol::AckPayload{};
  }
  if (auto* trash = std::get_if<cmd::TrashSkills>(&command)) {
    ORVO_TRY_VOID(catalogs::trash_skill_folders(trash->dirs));
    return protocol::AckPayload{};
  }
  if (auto* probe = std::get_if<cmd::ProbeProvider>(&command)) {
    // The program search reads the login shell's PATH, captured once per run.
    providers::ensure_login_environment();
    return catalogs::run_provider_probe(*probe);
  }
  // Every command is served above; a tag the reader does not know never
  // becomes a command.
  assert(!"a command without a case");
  // With NDEBUG the assert disappears, and the client gets this error in its place.
  return fail("unknown daemon command " + std::string(protocol::command_tag(command)));
}

// The settings are a snapshot taken when the command is handled; an update arriving during the
// fork or rewind does not change that copy.
TaskBranchAccess DaemonCore::branch_access() {
  return TaskBranchAccess{task_state_mutex_, store_, task_state_, runtimes_, launchers_, settings_.copy()};
}

// Answered from the registry of running drivers alone; the saved task list is not consulted.
Result<ResponsePayload> DaemonCore::attach_session(const Uuid& session_id) { return runtimes_.describe(session_id); }

// The runtime is registered last. A failure at any earlier step returns with no new entry in the
// registry, and the transport, if already open, is dropped with the local that holds it.
Result<ResponsePayload> DaemonCore::start(cmd::Start command, RequestContext context) {
  // Whatever ran before ends first, also when this start then fails.
  (void)runtimes_.remove(context.session_id);

  const auto kind = ORVO_TRY(protocol::parse_provider_kind(command.options.provider));
  auto options = ORVO_TRY(build_driver_start_options(std::move(command.options)));
  // The driver gets the sending end and the hub the receiving end, so events flow between them
  // without passing through the core.
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  // No lock is held while the driver opens: it may start a process.
  auto transport = ORVO_TRY(providers::open_provider_session(launchers_, kind, std::move(options), std::move(sender)));
  // Read now because the transport is moved into the registry before the reply is built.
  const bool supports_steer = transport->supports_steer();
  // Forwarding starts before the runtime is registered: if it cannot start, no session is left in
  // the registry whose events nobody reads.
  ORVO_TRY_VOID(orvo::add_event_thread_start_context(
      context.hub->start_forwarding(std::move(receiver), context.session_id, context.runtime_id)));
  // A runtime registered meanwhile is released here, after the lock.
  (void)runtimes_.insert(context.session_id, SessionRuntime{context.runtime_id, std::move(transport)});
  return protocol::StartedPayload{.supports_steer = supports_steer};
}

// The registry's result is dropped, so closing a session that is no longer running is acknowledged
// too. Both ids are passed on, whereas removal of a session goes by the session id alone.
Result<ResponsePayload> DaemonCore::close_session(const Uuid& session_id, const Uuid& runtime_id) {
  (void)runtimes_.remove_owned(session_id, runtime_id);
  return protocol::AckPayload{};
}

// The saved list is changed and written in one locked block; the driver is removed after the
// block, so its teardown does not run under the task mutex.
Result<ResponsePayload> DaemonCore::remove_session(const Uuid& session_id) {
  {
    std::lock_guard lock(task_state_mutex_);
    // Recorded even when the list holds no such session, and under the same lock that guards the
    // list.
    removed_sessions_.insert(session_id);
    auto& sessions = task_state_.sessions;
    // The project id is copied out before the erase, which shifts the elements and leaves `found`
    // unusable.
    std::optional<Uuid> project_id;
    auto found = std::ranges::find(sessions, session_id, &protocol::AgentSession::id);
    if (found != sessions.end()) project_id = found->project_id;
    std::erase_if(sessions, [&](const protocol::AgentSession& session) { return session.id == session_id; });
    if (project_id) {
      auto& projects = task_state_.projects;
      auto project = std::ranges::find(projects, *project_id, &protocol::Project::id);
      // A projectless task's folder is its project: without tasks it goes
      // too. The user's own folders stay, even when empty.
      if (project != projects.end() && workspace::is_within_projectless_root(project->path) &&
          std::ranges::none_of(sessions, [&](const auto& session) { return session.project_id == *project_id; })) {
        // Only the list entry goes here; no file is deleted. The removed session is already out of
        // the list when the others are counted: with tasks A and B in one project, removing A
        // keeps the project and removing B then drops it.
        projects.erase(project);
      }
    }
    // Written before the lock is given up, so no other holder of the mutex can change the list
    // between this edit and its save.
    ORVO_TRY_VOID(store::save_task_state(store_, task_state_));
  }
  (void)runtimes_.remove(session_id);
  return protocol::AckPayload{};
}

Result<ResponsePayload> DaemonCore::run_session_command(const Uuid& session_id, const Uuid& runtime_id,
                                                        protocol::Command command) {
  // This reference keeps the driver for the call; when the runtime left the
  // registry meanwhile, its release here tears the driver down.
  auto transport = ORVO_TRY(runtimes_.acquire(session_id, runtime_id));
  // Runs on the local reference with neither mutex held, so a slow driver does not block commands
  // for other sessions.
  return dispatch_runtime_command(transport, std::move(command));
}

// Returns a plain payload rather than a Result, so it has no error path of its own. Rates are
// loaded first because the scan takes them as input.
ResponsePayload DaemonCore::load_usage_history(const cmd::LoadUsageHistory& command) {
  // No lock is held while curl runs. The scan then takes the log cache's
  // scan lock, so history requests made at once scan one after the other.
  const auto rates = usage::load_model_rates(data_dir_, usage::ModelRatesSource{.curl = curl_program_});
  return protocol::UsageHistoryPayload{
      usage::scan_usage_history(usage_logs_, rates, command.window, command.project_roots)};
}

// Existence is checked first, then ownership, then the kind of command. The lock spans all three,
// so the iterator stays valid up to the erase.
Result<ResponsePayload> DaemonCore::terminal_command(const protocol::Command& command, const Uuid& terminal_id,
                                                     const Uuid& runtime_id) {
  std::lock_guard lock(terminal_mutex_);
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) {
    // Closing what is already gone is done.
    if (std::holds_alternative<cmd::CloseTerminal>(command)) return protocol::AckPayload{};
    return fail(terminal_not_running(terminal_id));
  }
  // A client still holding an older runtime's id is turned away here, before a close could erase
  // an entry that now belongs to a newer runtime.
  if (it->second != runtime_id) {
    return fail("daemon terminal " + terminal_id.to_string() + " belongs to runtime " + it->second.to_string() +
                ", not " + runtime_id.to_string());
  }
  if (std::holds_alternative<cmd::WriteTerminal>(command)) return fail(std::string(kNoTerminals));
  if (std::holds_alternative<cmd::CloseTerminal>(command)) terminals_.erase(it);
  return protocol::AckPayload{};
}

// The registry's contents come back as a temporary that dies at the end of its statement, before
// the terminals are touched. A command still running holds its own transport reference, so that
// driver lasts until the command returns.
void DaemonCore::shutdown() {
  // Sessions end before terminals; each driver is torn down here, outside
  // the registry lock.
  (void)runtimes_.take_all();
  std::unordered_map<Uuid, Uuid> terminals;
  {
    std::lock_guard lock(terminal_mutex_);
    // The swap empties the shared map under the lock, while the old entries are destroyed after it
    // is released, as `terminals` is declared outside the block.
    terminals.swap(terminals_);
  }
}

// Bundles the real workspace functions for open_daemon_core, which takes them as values and skips
// the migration when no test for old folders is given.
ProjectlessMigration projectless_migration(std::function<void(const std::string&)> warn) {
  return ProjectlessMigration{
      .is_legacy_workspace = [](const std::filesystem::path& path) { return workspace::is_legacy_projectless_path(path); },
      .migrate = [](std::filesystem::path path) { return workspace::migrate_legacy_projectless_workspace(std::move(path)); },
      .warn = std::move(warn),
  };
}

// A failed load or save ends the start, while a failed move only warns and leaves that project as
// it was.
Result<std::shared_ptr<DaemonCore>> open_daemon_core(store::DaemonSettingsStore settings, store::TaskStore store,
                                                     providers::ProviderLaunchers launchers,
                                                     const ProjectlessMigration& migration,
                                                     store::SettingsNotice notice,
                                                     std::filesystem::path curl_program) {
  auto state = ORVO_TRY(context(store::load_task_state(store, notice), "could not load Orvo task database"));

  // Selected on the list as loaded, before any move changes it.
  std::vector<std::size_t> selected;
  if (migration.is_legacy_workspace) {
    for (std::size_t i = 0; i < state.projects.size(); ++i) {
      // Indexes stay valid because the loop below edits projects in place and never adds or
      // removes one. With old folders at positions 0 and 2, the list is {0, 2}, and a failed move
      // of 0 does not keep 2 from being tried.
      if (migration.is_legacy_workspace(state.projects[i].path)) selected.push_back(i);
    }
  }
  for (std::size_t index : selected) {
    auto& project = state.projects[index];
    const std::filesystem::path old_path = project.path;
    auto moved = with_context(migration.migrate(old_path), [&] {
      return "could not move projectless workspace " + old_path.string() + " under ~/.tindlewharf/projects";
    });
    if (!moved) {
      // The next start tries again.
      if (migration.warn) migration.warn(moved.error().diagnostic());
      continue;
    }
    // Name and path change only after the move has succeeded, so an entry never points at a folder
    // that was not made.
    project.name = "No project";
    project.path = std::move(*moved);
    // Saved after each move, so that a later failure leaves the earlier
    // moves recorded where they now are.
    ORVO_TRY_VOID(context(store::save_task_state(store, state), "could not persist migrated projectless workspace"));
  }

  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  // The working directory can be unreadable or already deleted; "." keeps the default usable as a
  // relative path instead of failing the start.
  if (error || cwd.empty()) cwd = ".";
  return std::make_shared<DaemonCore>(std::move(settings), std::move(store), std::move(state), std::move(launchers),
                                      std::move(cwd), std::move(notice), std::move(curl_program));
}

}  // namespace orvo::core
