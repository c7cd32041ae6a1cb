/*
 * Builds the store's paths from two roots: the folder holding the database and the configuration
 * folder. Helpers that take a database path cannot fail, while those that ask the platform for a
 * folder pass its error on. The sweep paths are derived from a finished StorePaths and so follow
 * the same database.
 */
#include "store/paths.hpp"

namespace orvo::store {

namespace fs = std::filesystem;

Result<fs::path> locate_task_database(const platform::EnvLookup& env) {
  return ORVO_TRY(platform::data_dir(env)) / "app.db";
}

Result<fs::path> locate_daemon_settings(const platform::EnvLookup& env) {
  return ORVO_TRY(platform::config_dir(env)) / "settings.json";
}

fs::path data_folder_of(const fs::path& database_path) {
  fs::path parent = database_path.parent_path();
  // A bare "app.db" has an empty parent; "." stands for the current directory.
  return parent.empty() ? fs::path(".") : parent;
}

fs::path legacy_daemon_settings_path(const fs::path& database_path) {
  return data_folder_of(database_path) / "settings.json";
}

fs::path composer_drafts_path_of(const fs::path& database_path) {
  return data_folder_of(database_path) / "composer-drafts.json";
}

fs::path attachments_folder_of(const fs::path& database_path) {
  return data_folder_of(database_path) / "attachments";
}

BlobSweepPaths derive_attachment_paths(const StorePaths& paths) {
  return BlobSweepPaths{paths.database_path, composer_drafts_path_of(paths.database_path),
                        attachments_folder_of(paths.database_path), paths.blob_store};
}

Result<StorePaths> derive_store_path_set(fs::path database_path, const platform::EnvLookup& env) {
  const fs::path config = ORVO_TRY(platform::config_dir(env));
  const fs::path data = data_folder_of(database_path);
  StorePaths paths;
  paths.state_path = data / "state.json";
  paths.app_settings_path = config / "app.json";
  // This is the path locate_daemon_settings also returns, so one file can serve as the source for
  // both.
  paths.legacy_app_settings_paths = {config / "settings.json"};
  paths.blob_store = std::make_shared<BlobStore>(data / "blobs");
  // Moved last, because the data folder above is computed from this path.
  paths.database_path = std::move(database_path);
  return paths;
}

}  // namespace orvo::store
