#pragma once

// The daemon's in-memory task state, the persistence handle that writes it
// back (its paths, its lock and what it last wrote), and the start-up load
// that builds the state from app.db, app.json and state.json.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "store/daemon_settings_store.hpp"
#include "store/sqlite.hpp"
#include "store/paths.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command_records.hpp"
#include "protocol/settings.hpp"

namespace orvo::store {

// Everything the store keeps about projects, tasks, the UI and the
// application's settings. The daemon core guards it with its own lock.
struct TaskState {
  std::vector<protocol::Project> projects;  // in stored order
  // After a load: summaries (details_loaded false) in ascending updated_at.
  // Lookups by id scan the list.
  std::vector<protocol::AgentSession> sessions;
  // Tasks whose stored copy is out of date; emptied by a successful save.
  std::unordered_set<Uuid> changed_sessions;

  // The UI state of state.json.
  Uuid analytics_id;
  std::optional<Uuid> selected_project;
  std::optional<Uuid> selected_session;
  protocol::ProviderKind last_provider = protocol::ProviderKind::codex;
  std::optional<std::string> last_model;
  std::optional<std::string> last_reasoning_effort;
  std::optional<std::string> last_service_tier;
  std::optional<std::string> last_context_window;
  std::vector<protocol::RememberedModelTraits> remembered_model_traits;
  bool sidebar_visible = true;
  bool right_panel_visible = false;
  float sidebar_width = 252.0f;
  float right_panel_width = 460.0f;

  // The application's settings of app.json.
  bool analytics_enabled = true;
  std::vector<protocol::FavoriteModel> favorite_models;
  protocol::UiTheme theme = protocol::UiTheme::system;
  protocol::UiLanguage language = protocol::UiLanguage::system;
};

// A message row as the last save of this run wrote it.
struct WrittenMessage {
  Uuid id;
  std::uint64_t fingerprint = 0;
};

// What the store last wrote, so that a save writes only what changed. A
// fingerprint of 0 means nothing is known, and the next save writes that part.
struct SaveCache {
  std::unordered_set<Uuid> written_sessions;  // tasks known to have a sessions row
  // Per task, the messages last written, by position. A fingerprint covers
  // the position, so a message can only match the entry at its own
  // position: no lookup by id is needed.
  std::unordered_map<Uuid, std::vector<WrittenMessage>> message_fingerprints;
  std::uint64_t projects_hash = 0;
  std::uint64_t app_settings_hash = 0;
  std::uint64_t app_state_hash = 0;
  // Used by one thread at a time: only under the store's lock.
  sqlite::Connection connection;
};

// The persistence handle, one per daemon.
struct TaskStore {
  explicit TaskStore(StorePaths store_paths) : paths(std::move(store_paths)) {}
  // Moves only before the store is shared: the lock itself is not moved.
  TaskStore(TaskStore&& other) noexcept : paths(std::move(other.paths)), cache(std::move(other.cache)) {}
  TaskStore& operator=(TaskStore&&) = delete;

  StorePaths paths;
  // Guards `cache` and its connection. Taken after the daemon core's
  // task-state lock, never before it; no other lock is taken inside.
  std::mutex mutex;
  std::optional<SaveCache> cache;
};

// The store for the database at `database_path`, with an empty cache.
// Fails only when the user has no home folder.
Result<TaskStore> derive_store_paths(std::filesystem::path database_path,
                                     const platform::EnvLookup& env = platform::process_env());

// The store's cache, opening app.db and installing an empty cache when the
// store holds none. The caller holds the store's lock.
Result<SaveCache*> ensure_save_cache(TaskStore& store);

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

// The compact JSON of the project list, in list order: what the projects
// fingerprint covers. Fails on a path that is not UTF-8.
Result<std::string> projects_to_compact_json(const std::vector<protocol::Project>& projects);

protocol::AppSettings app_settings_from_task_state(const TaskState& state);
// The selected task is kept only when it exists and is not an empty task
// that has been opened (nothing in it worth returning to).
protocol::AppState app_state_from_task_state(const TaskState& state);

// Marks the task changed, then appends it; an existing record with the same
// id is not looked for.
void add_session_to_task_state(TaskState& state, protocol::AgentSession session);

// Brings every loaded task up to the current rules, marking those whose
// stored copy that changed, and fills the last model choices that are
// missing from the selected task.
void normalize_task_state(TaskState& state);

// Builds the state at start-up and installs the store's cache with the
// connection it opened. Repairs the UI files: writes app.json when missing
// and state.json when missing or unusable; an app.json that does not parse
// is moved aside, reported through `notice` and replaced by the defaults.
Result<TaskState> load_task_state(TaskStore& store, const SettingsNotice& notice = write_notice_to_stderr);

}  // namespace orvo::store
