#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.hpp"

namespace orvo::daemon {

struct LegacyDirPair {
  std::filesystem::path old_dir;
  std::filesystem::path new_dir;
};

// The folders the application used under its earlier name, each with its
// current name, in the order they are moved. A known folder that cannot be
// found contributes no pair. The local application-data folder is listed
// twice, as the application has always done.
std::vector<LegacyDirPair> legacy_dir_pairs(const platform::EnvLookup& env);

// Moves every old folder that exists (as a folder) to its new name when
// nothing is there yet. Never fails: each failed move becomes a warning text.
std::vector<std::string> migrate_legacy_data_dirs(
    const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::daemon
