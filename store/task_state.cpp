/*
 * Builds the daemon's in-memory task state at start-up from app.db, app.json and state.json, and
 * turns that state back into the records and JSON text that saving compares by hash. A load opens
 * the database first, fills the state from the two JSON files, reads the project and task rows,
 * and then normalizes, which needs both the tasks and the selection. Last it writes the files that
 * need it and swaps a new cache into the store under the store's lock. That cache hands the open
 * connection and the known hashes to later saves. A database error ends the load, while a damaged
 * JSON file costs its settings but not the tasks.
 */
#include "store/task_state.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include "store/app_files.hpp"
#include "store/task_database.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "protocol/session_normalize.hpp"

namespace orvo::store {

namespace fs = std::filesystem;
using protocol::AgentSession;
using protocol::AppSettings;
using protocol::AppState;
using protocol::Project;

namespace {

// ENOENT alone counts as missing; EACCES, for example, does not, so callers can tell an absent
// file from one they may not read.
bool is_missing_file(const Error& error) { return error.os_code() == ENOENT; }

// stat follows symbolic links, so a link to a regular file counts, while a dangling link, a folder
// or a failed stat gives false.
bool names_regular_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The counterpart of app_settings_from_task_state: a setting added to one has to be added to the
// other, or it is lost between a load and the next write.
void take_app_settings(TaskState& state, AppSettings settings) {
  state.analytics_enabled = settings.analytics_enabled;
  state.favorite_models = std::move(settings.favorite_models);
  state.theme = settings.theme;
  state.language = settings.language;
}

// Replaces the provisional analytics id with the stored one. The version number is not carried
// over: the caller has checked it, and app_state_from_task_state puts in the current one.
void take_app_state(TaskState& state, AppState ui) {
  state.analytics_id = ui.analytics_id;
  state.selected_project = ui.selected_project;
  state.selected_session = ui.selected_session;
  state.last_provider = ui.last_provider;
  state.last_model = std::move(ui.last_model);
  state.last_reasoning_effort = std::move(ui.last_reasoning_effort);
  state.last_service_tier = std::move(ui.last_service_tier);
  state.last_context_window = std::move(ui.last_context_window);
  state.remembered_model_traits = std::move(ui.remembered_model_traits);
  state.sidebar_visible = ui.sidebar_visible;
  state.right_panel_visible = ui.right_panel_visible;
  state.sidebar_width = ui.sidebar_width;
  state.right_panel_width = ui.right_panel_width;
}

// The application's settings: app.json, else the first older file that
// exists. Returns whether app.json must be (re)written.
Result<bool> load_app_settings(const StorePaths& paths, TaskState& state, const SettingsNotice& notice) {
  // True when no regular file stands at the path, so a load that ends with an older file's
  // settings or the defaults also ends with app.json being written.
  bool write = !names_regular_file(paths.app_settings_path);
  auto text = platform::read_file(paths.app_settings_path);
  if (text) {
    auto settings = json::read<AppSettings>(*text);
    if (settings) {
      take_app_settings(state, std::move(*settings));
      return write;
    }
    // Treated as an unparsable settings.json is: a daemon that refused to
    // start here would hide every task the user has.
    fs::path moved = ORVO_TRY(set_aside_corrupt_settings(paths.app_settings_path));
    notice("Orvo daemon moved invalid settings to " + moved.string() + ": " + settings.error().message());
    // The path is free now, so app.json has to be written again. The older files are not consulted
    // after a parse failure, and the defaults stand.
    return true;
  }
  // Any other failure, such as EACCES, ends the load, because going on to older files or defaults
  // would hide settings that do exist.
  if (!is_missing_file(text.error())) return fail(std::move(text.error()));
  for (const auto& legacy : paths.legacy_app_settings_paths) {
    auto legacy_text = platform::read_file(legacy);
    if (!legacy_text) {
      // Just a missing file passes the turn to the next path, so the order of the list is the
      // order of precedence.
      if (is_missing_file(legacy_text.error())) continue;
      return fail(std::move(legacy_text.error()));
    }
    // Another program's file: one that does not parse is left alone and the
    // defaults stand.
    if (auto settings = json::read<AppSettings>(*legacy_text)) take_app_settings(state, std::move(*settings));
    // The first older file that could be read settles the matter, parsed or not.
    break;
  }
  return write;
}

// What the load found in state.json.
enum class StateFile { loaded, rewrite, keep };

// The UI state. Bytes that were read but cannot be used are moved aside
// before state.json is rewritten from the defaults, as a damaged settings
// file is; bytes that cannot be moved are left in place, unrewritten.
StateFile load_app_state(const fs::path& state_path, TaskState& state, const SettingsNotice& notice) {
  auto text = platform::read_file(state_path);
  // Unlike with app.json, a read failure of any kind leads to a rewrite here, and the state keeps
  // what it held on entry.
  if (!text) return StateFile::rewrite;
  auto ui = json::read<AppState>(*text);
  // The version must match exactly, so both an older and a newer file count as unusable and none
  // of their fields are taken.
  if (ui && ui->app_state_version == protocol::app_state_version) {
    take_app_state(state, std::move(*ui));
    return StateFile::loaded;
  }
  const std::string why = ui ? "unsupported app_state_version " + std::to_string(ui->app_state_version)
                             : ui.error().message();
  auto moved = set_aside_corrupt_settings(state_path);
  if (!moved) {
    notice("Orvo daemon left invalid UI state in " + state_path.string() + " (" + why +
           "): could not move it aside: " + moved.error().diagnostic());
    // Tells load_task_state not to write state.json, since the bytes there exist nowhere else.
    return StateFile::keep;
  }
  notice("Orvo daemon moved invalid UI state to " + moved->string() + ": " + why);
  return StateFile::rewrite;
}

// A column without text and text that is no UUID give the same empty result, on which the row
// readers drop the row.
std::optional<Uuid> uuid_column(const sqlite::Statement& row, int column) {
  auto text = row.column_utf8(column);
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Times are signed in app.db and unsigned in the records: a negative one
// makes the row unreadable.
std::optional<std::uint64_t> time_column(const sqlite::Statement& row, int column) {
  // The type is checked before the value because SQLite converts on reading: NULL or a word would
  // come back as 0, which passes for a time.
  if (row.column_type(column) != SQLITE_INTEGER) return std::nullopt;
  std::int64_t value = row.column_int64(column);
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Text or NULL; nothing at all for any other column.
std::optional<std::optional<std::string>> optional_text_column(const sqlite::Statement& row, int column) {
  // The outer optional says whether the column was readable and the inner one whether it held
  // text. NULL must therefore return a filled outer optional around an empty inner one; a bare
  // nullopt would drop the row.
  if (row.column_type(column) == SQLITE_NULL) return std::optional<std::string>();
  auto text = row.column_utf8(column);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::string(*text));
}

// The column numbers follow the SELECT list of projects_sql, and the two have to change together.
std::optional<Project> project_from_row(const sqlite::Statement& row) {
  auto id = uuid_column(row, 0);
  auto name = row.column_utf8(1);
  auto path = row.column_utf8(2);
  auto created_at = time_column(row, 3);
  if (!id || !name || !path || !created_at) return std::nullopt;
  return Project{*id, std::string(*name), fs::path(std::string(*path)), *created_at};
}

// The match is exact and case-sensitive. An unknown name gives nothing, and summary_from_row then
// leaves out the whole task.
std::optional<protocol::SessionStatus> status_from_name(std::string_view name) {
  using protocol::SessionStatus;
  // The size has to equal the number of entries: with a larger one the spare pairs would hold an
  // empty name, and an empty status text would match them.
  static constexpr std::array<std::pair<std::string_view, SessionStatus>, 5> names = {{
      {"idle", SessionStatus::idle},
      {"connecting", SessionStatus::connecting},
      {"working", SessionStatus::working},
      {"waiting", SessionStatus::waiting},
      {"failed", SessionStatus::failed},
  }};
  for (const auto& [text, status] : names) {
    if (text == name) return status;
  }
  return std::nullopt;
}

// Reads the columns in the order of sessions_sql and judges them together, so one unreadable
// column drops the row instead of producing a half-filled task.
std::optional<AgentSession> summary_from_row(const sqlite::Statement& row) {
  auto id = uuid_column(row, 0);
  auto project_id = uuid_column(row, 1);
  auto title = row.column_utf8(2);
  auto auto_title = optional_text_column(row, 3);
  auto provider_name = row.column_utf8(4);
  auto model = optional_text_column(row, 5);
  auto status_name = row.column_utf8(6);
  auto created_at = time_column(row, 7);
  auto updated_at = time_column(row, 8);
  // Tells three cases apart: NULL gives a filled outer optional with no time inside, 500 gives
  // 500, and -5 leaves the outer one empty, which rejects the row.
  std::optional<std::optional<std::uint64_t>> last_reply_at;
  if (row.column_type(9) == SQLITE_NULL) {
    last_reply_at.emplace();
  } else if (auto time = time_column(row, 9)) {
    last_reply_at.emplace(*time);
  }
  if (!id || !project_id || !title || !auto_title || !provider_name || !model || !status_name || !created_at ||
      !updated_at || !last_reply_at)
    return std::nullopt;
  auto provider = protocol::parse_provider_kind(*provider_name);
  auto status = status_from_name(*status_name);
  if (!provider || !status) return std::nullopt;

  AgentSession session;
  session.id = *id;
  session.project_id = *project_id;
  session.title = std::string(*title);
  session.auto_title = std::move(*auto_title);
  session.provider = *provider;
  session.model = std::move(*model);
  session.status = *status;
  session.created_at = *created_at;
  session.updated_at = *updated_at;
  session.last_reply_at = *last_reply_at;
  session.runtime_mode = protocol::RuntimeMode::full_access;
  session.interaction_mode = protocol::InteractionMode::build;
  // Marks turns and messages as not loaded rather than empty, a difference
  // app_state_from_task_state relies on when it decides whether to keep the selection.
  session.details_loaded = false;
  return session;
}

// A stepping error fails the whole load rather than cutting the list short:
// the first save would take the short list for the whole one. `count_sql`
// sizes the list first: a task record is large, and growing a list of
// thousands of them by doubling costs more than the query.
template <class Row, class Read>
Result<std::vector<Row>> read_rows(sqlite::Connection& connection, std::string_view count_sql, std::string_view sql,
                                   Read read) {
  std::vector<Row> rows;
  auto count = ORVO_TRY(connection.prepare(count_sql));
  // The count is a hint for the capacity and nothing else: rows that `read` rejects leave spare
  // room, and a count that is too low merely makes the vector grow.
  if (ORVO_TRY(count.step()) && count.column_int64(0) > 0) rows.reserve(static_cast<std::size_t>(count.column_int64(0)));
  auto query = ORVO_TRY(connection.prepare(sql));
  while (ORVO_TRY(query.step())) {
    // A row that `read` rejects is skipped without a report, so the list can be shorter than the
    // table.
    if (auto row = read(query)) rows.push_back(std::move(*row));
  }
  return rows;
}

constexpr std::string_view projects_sql = "SELECT id, name, path, created_at FROM projects ORDER BY position";
constexpr std::string_view sessions_sql =
    "SELECT id, project_id, title, auto_title, provider, model, status,\n"
    "                        created_at, updated_at, last_reply_at\n"
    "                 FROM sessions ORDER BY updated_at";

// Compares stored totals with the sums over the files: files with 3 and 2 additions need a total
// of 5. A checkpoint without files agrees with zero totals alone, and a summary, having no turns,
// gives false.
bool checkpoint_totals_disagree(const AgentSession& session) {
  for (const auto& turn : session.turns) {
    if (!turn.checkpoint) continue;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
    for (const auto& file : turn.checkpoint->files) {
      additions += file.additions;
      deletions += file.deletions;
    }
    if (additions != turn.checkpoint->additions || deletions != turn.checkpoint->deletions) return true;
  }
  return false;
}

// Text that could not be produced gets 0, the mark for an unknown state.
template <class T>
std::uint64_t fingerprint_of(const Result<T>& text) {
  return text ? fnv1a64(*text) : 0;
}

}  // namespace

Result<TaskStore> derive_store_paths(fs::path database_path, const platform::EnvLookup& env) {
  return TaskStore(ORVO_TRY(derive_store_path_set(std::move(database_path), env)));
}

// If opening the database fails, the macro returns before the cache is filled, so a later call
// tries again. The pointer is good while the lock is held, since load_task_state replaces the
// cache under it.
Result<SaveCache*> ensure_save_cache(TaskStore& store) {
  if (!store.cache) {
    store.cache.emplace(SaveCache{.written_sessions = {},
                                  .message_fingerprints = {},
                                  .projects_hash = 0,
                                  .app_settings_hash = 0,
                                  .app_state_hash = 0,
                                  .connection = ORVO_TRY(open_task_database(store.paths.database_path))});
  }
  return &*store.cache;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
  // upper bits of the hash.
  for (unsigned char byte : bytes) {
    // The XOR has to come before the multiplication, or the result is FNV-1. The product wraps
    // modulo 2^64; the single byte "a" gives 0xaf63dc4c8601ec8c.
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// List order is part of the text, so moving a project changes the fingerprint even when no field
// of it changed.
Result<std::string> projects_to_compact_json(const std::vector<Project>& projects) {
  json::Writer writer;
  writer.begin_array();
  for (const auto& project : projects) {
    writer.begin_object();
    writer.key("id");
    writer.string(project.id.to_string());
    writer.key("name");
    writer.string(project.name);
    writer.key("path");
    writer.path(project.path);
    writer.key("created_at");
    writer.u64(project.created_at);
    writer.end_object();
  }
  writer.end_array();
  return std::move(writer).finish();
}

AppSettings app_settings_from_task_state(const TaskState& state) {
  // The values are matched by position, so their order has to follow the fields of AppSettings.
  return AppSettings{state.analytics_enabled, state.favorite_models, state.theme, state.language};
}

AppState app_state_from_task_state(const TaskState& state) {
  AppState ui;
  ui.app_state_version = protocol::app_state_version;
  ui.analytics_id = state.analytics_id;
  ui.selected_project = state.selected_project;
  if (state.selected_session) {
    for (const auto& session : state.sessions) {
      // A selected id that no task carries is never copied, so the written state does not point at
      // a task that is gone.
      if (session.id != *state.selected_session) continue;
      // Without the details_loaded test a summary fresh from the database would look empty, and
      // the write during the load would forget the selected task.
      const bool empty_opened = session.details_loaded && session.turns.empty() && session.messages.empty() &&
                                !session.provider_cursor;
      if (!empty_opened) ui.selected_session = session.id;
      break;
    }
  }
  ui.last_provider = state.last_provider;
  ui.last_model = state.last_model;
  ui.last_reasoning_effort = state.last_reasoning_effort;
  ui.last_service_tier = state.last_service_tier;
  ui.last_context_window = state.last_context_window;
  ui.remembered_model_traits = state.remembered_model_traits;
  ui.sidebar_visible = state.sidebar_visible;
  ui.right_panel_visible = state.right_panel_visible;
  ui.sidebar_width = state.sidebar_width;
  ui.right_panel_width = state.right_panel_width;
  return ui;
}

void add_session_to_task_state(TaskState& state, AgentSession session) {
  // The id is read before the record is moved from.
  state.changed_sessions.insert(session.id);
  state.sessions.push_back(std::move(session));
}

void normalize_task_state(TaskState& state) {
  for (auto& session : state.sessions) {
    // Normalization edits the task in place, so what it may change is noted beforehand for the
    // comparison below.
    const bool totals_disagreed = checkpoint_totals_disagree(session);
    const std::size_t turn_count = session.turns.size();
    const bool had_cursor = session.provider_cursor.has_value();
    const auto last_reply_at = session.last_reply_at;
    protocol::normalize_stored_session(session);
    if (!session.last_reply_at && !session.turns.empty()) {
      const auto& last = session.turns.back();
      // A last turn started at 100 and completed at 160 gives 160; one without a completion time
      // gives 100.
      session.last_reply_at = last.completed_at.value_or(last.started_at);
    }
    // These four differences are what marks a task for saving; a new normalization rule that
    // alters something else needs its own test here.
    if (totals_disagreed || session.turns.size() != turn_count || session.provider_cursor.has_value() != had_cursor ||
        session.last_reply_at != last_reply_at)
      state.changed_sessions.insert(session.id);
  }
  if (!state.selected_session) return;
  for (const auto& session : state.sessions) {
    if (session.id != *state.selected_session) continue;
    // Values that came from state.json win, and just the gaps are filled from the task.
    if (!state.last_model) state.last_model = session.model;
    if (!state.last_reasoning_effort) state.last_reasoning_effort = session.reasoning_effort;
    if (!state.last_service_tier) state.last_service_tier = session.service_tier;
    if (!state.last_context_window) state.last_context_window = session.context_window;
    break;
  }
}

Result<TaskState> load_task_state(TaskStore& store, const SettingsNotice& notice) {
  const StorePaths& paths = store.paths;
  // Opened before the settings are touched, so a database that cannot be opened leaves both JSON
  // files as they were.
  sqlite::Connection connection = ORVO_TRY(open_task_database(paths.database_path));

  TaskState state;
  // A provisional id for a first run or an unusable state.json; it has to be set before
  // load_app_state, which overwrites it with a stored one.
  state.analytics_id = Uuid::new_v4();
  const bool write_app_settings = ORVO_TRY(load_app_settings(paths, state, notice));
  const StateFile state_file = load_app_state(paths.state_path, state, notice);
  const bool write_app_state = state_file == StateFile::rewrite;

  state.projects = ORVO_TRY(read_rows<Project>(connection, "SELECT count(*) FROM projects", projects_sql, project_from_row));
  state.sessions = ORVO_TRY(read_rows<AgentSession>(connection, "SELECT count(*) FROM sessions", sessions_sql, summary_from_row));
  // Collected from the rows just read, so membership means that the task has a row in the sessions
  // table.
  std::unordered_set<Uuid> written_sessions;
  for (const auto& session : state.sessions) written_sessions.insert(session.id);

  normalize_task_state(state);

  // Both records are taken after normalization, so that the last model choices it filled in are
  // part of them.
  const AppSettings settings = app_settings_from_task_state(state);
  const AppState ui = app_state_from_task_state(state);
  // A failed write is not reported: the zero fingerprint makes the next
  // save try again.
  const bool settings_written = !write_app_settings || write_app_settings_file(paths.app_settings_path, settings);
  // `keep` makes this false without attempting a write, and so leads to a zero hash.
  const bool state_written =
      state_file == StateFile::loaded || (write_app_state && write_app_state_file(paths.state_path, ui));
  SaveCache cache{
      .written_sessions = std::move(written_sessions),
      .message_fingerprints = {},
      .projects_hash = 0,
      .app_settings_hash = settings_written ? fingerprint_of(app_settings_to_compact_json(settings)) : 0,
      .app_state_hash = state_written ? fingerprint_of(app_state_to_compact_json(ui)) : 0,
      .connection = std::move(connection),
  };

  std::optional<SaveCache> previous;
  {
    // The lock covers the swap alone, because the work before it used locals and the store's
    // paths.
    std::lock_guard lock(store.mutex);
    previous = std::exchange(store.cache, std::move(cache));
  }
  // The old connection closes here, outside the lock.
  return state;
}

}  // namespace orvo::store
