#pragma once

// Where the store's files live. These compute paths only: nothing here
// creates, opens or tests a file.

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "store/blob_store.hpp"
#include "platform/folders.hpp"

namespace orvo::store {

// The task database: the data folder + "app.db". Fails only when the user
// has no home folder to put it in.
Result<std::filesystem::path> locate_task_database(const platform::EnvLookup& env = platform::process_env());

// The daemon's settings: the configuration folder + "settings.json".
Result<std::filesystem::path> locate_daemon_settings(const platform::EnvLookup& env = platform::process_env());

// Where earlier versions kept the daemon's settings: "settings.json" beside
// the task database.
std::filesystem::path legacy_daemon_settings_path(const std::filesystem::path& database_path);

// The folder that holds every file of the data folder: the database's parent,
// or "." when the path has none.
std::filesystem::path data_folder_of(const std::filesystem::path& database_path);

// Every path of the store, fixed for the run once start-up has derived them.
struct StorePaths {
  std::filesystem::path database_path;      // app.db
  std::filesystem::path state_path;         // data folder + "state.json"
  std::filesystem::path app_settings_path;  // configuration folder + "app.json"
  // Older places of the application's settings, tried in order when app.json
  // is missing: the configuration folder's "settings.json".
  std::vector<std::filesystem::path> legacy_app_settings_paths;
  // Shared with every sweep taken from these paths.
  std::shared_ptr<BlobStore> blob_store;
};

// The composer drafts beside the task database.
std::filesystem::path composer_drafts_path_of(const std::filesystem::path& database_path);

// The attachments folder beside the task database.
std::filesystem::path attachments_folder_of(const std::filesystem::path& database_path);

// What a reference sweep works from, copied from the StorePaths.
struct BlobSweepPaths {
  std::filesystem::path database_path;
  std::filesystem::path composer_drafts_path;  // data folder + "composer-drafts.json"
  std::filesystem::path attachments_dir;       // data folder + "attachments"
  std::shared_ptr<BlobStore> blob_store;       // the same store, shared
};

BlobSweepPaths derive_attachment_paths(const StorePaths& paths);

// The paths beside the task database and under the configuration folder.
// Fails only when the user has no home folder.
Result<StorePaths> derive_store_path_set(std::filesystem::path database_path,
                                         const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::store
