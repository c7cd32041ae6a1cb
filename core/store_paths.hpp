#pragma once

// Where the store's files live. These compute paths only: nothing here
// creates, opens or tests a file.

#include <filesystem>

#include "base/error.hpp"
#include "platform/folders.hpp"

namespace orvo::core {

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

}  // namespace orvo::core
