/*
 * Carries data folders over from an earlier application name to the current one. The pair list is
 * worked out first from the environment, then walked in order with one rename per pair, so a
 * failed move adds a warning and the walk goes on.
 */
#include "daemon/legacy_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace orvo::daemon {

namespace fs = std::filesystem;

std::vector<LegacyDirPair> legacy_dir_pairs(const platform::EnvLookup& env) {
  std::vector<LegacyDirPair> pairs;
  auto add = [&](const fs::path& inside, const char* old_name, const char* new_name) {
    pairs.push_back({inside / old_name, inside / new_name});
  };
  if (auto profile = platform::profile_dir(env)) {
    add(*profile, ".orvo", ".tindlewharf");
    add(*profile / ".config", "orvo", "tindlewharf");
  }
  auto add_app_data = [&](const Result<fs::path>& base) {
    if (!base) return;
    add(*base, "Orvo", "Tindlewharf");
    add(*base, "Orvo Debug", "Tindlewharf Debug");
  };
  add_app_data(platform::local_app_data_dir(env));
  add_app_data(platform::roaming_app_data_dir(env));
  add_app_data(platform::local_app_data_dir(env));
  return pairs;
}

std::vector<std::string> migrate_legacy_data_dirs(const platform::EnvLookup& env) {
  std::vector<std::string> warnings;
  // A pair listed twice is harmless: after a successful move the old path is gone and the repeat
  // is skipped, while after a failure it is a second attempt.
  for (const auto& pair : legacy_dir_pairs(env)) {
    struct stat info {};
    if (::stat(pair.old_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // Anything at the new path, even a plain file, blocks the move.
    if (::stat(pair.new_dir.c_str(), &info) == 0) continue;
    if (std::rename(pair.old_dir.c_str(), pair.new_dir.c_str()) != 0) {
      warnings.push_back(fmt::format("could not migrate {} to {}: {}", pair.old_dir.string(),
                                     pair.new_dir.string(), Error::from_errno(errno).message()));
    }
  }
  return warnings;
}

}  // namespace orvo::daemon
