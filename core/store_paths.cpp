/*
 * Joins fixed file names to the platform's data and configuration folders, and derives the older
 * settings path from the database path alone.
 */
#include "core/store_paths.hpp"

namespace orvo::core {

namespace fs = std::filesystem;

Result<fs::path> locate_task_database(const platform::EnvLookup& env) {
  return ORVO_TRY(platform::data_dir(env)) / "app.db";
}

Result<fs::path> locate_daemon_settings(const platform::EnvLookup& env) {
  return ORVO_TRY(platform::config_dir(env)) / "settings.json";
}

fs::path data_folder_of(const fs::path& database_path) {
  fs::path parent = database_path.parent_path();
  // "app.db" has an empty parent and gives "."; "data/app.db" gives "data".
  return parent.empty() ? fs::path(".") : parent;
}

fs::path legacy_daemon_settings_path(const fs::path& database_path) {
  return data_folder_of(database_path) / "settings.json";
}

}  // namespace orvo::core
