#pragma once

// The projectless root: the folder under the configuration folder that holds
// one folder per task started without a project, and the lexical test that
// tells such folders from the user's own projects.

#include <filesystem>
#include <optional>

#include "platform/folders.hpp"

namespace orvo::core {

// The configuration folder + "projects", or nothing without a home folder.
// Computed on the first call and fixed for the rest of the run.
std::optional<std::filesystem::path> projectless_root();

// The root for a given environment; what the first call of
// projectless_root computes from the process's own.
std::optional<std::filesystem::path> default_projectless_root(const platform::EnvLookup& env);

// True when `path` is the root or lies below it, or is an older projectless
// folder: the root's parent itself, or below one of its day folders named
// like 2024-05-31. Purely lexical: nothing is resolved, ".." stays a name and
// a relative path is never inside.
bool is_within_projectless_root(const std::filesystem::path& path);
bool is_within_projectless_root(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// True when `path` is `base`, or when the first name below `base` has the
// shape of a day (ten bytes: four digits, "-", two digits, "-", two digits).
bool is_dated_path_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace orvo::core
