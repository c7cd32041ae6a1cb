#pragma once

// The projectless root: the folder under the configuration folder that holds
// one folder per task started without a project, and the lexical test that
// tells such folders from the user's own projects.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.hpp"

namespace orvo::workspace {

// The configuration folder + "projects", or nothing without a home folder.
// Computed on the first call and fixed for the rest of the run.
std::optional<std::filesystem::path> projectless_root();

// Forgets the computed root so that the next call computes it again from
// the environment of that moment. For tests only: nothing in the daemon
// may change the root during a run.
void reset_projectless_root_for_tests();

// The root for a given environment; what the first call of
// projectless_root computes from the process's own.
std::optional<std::filesystem::path> default_projectless_root(const platform::EnvLookup& env);

// True when `path` is the root or lies below it, or is an older projectless
// folder: the root's parent itself, or below one of its day folders named
// like 2024-05-31. Purely lexical: nothing is resolved, ".." stays a name and
// a relative path is never inside.
bool is_within_projectless_root(const std::filesystem::path& path);
bool is_within_projectless_root(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// The names of `path` below `base` when `base` is a leading part of it (empty
// when the two are equal), or nothing when it does not lie under `base`.
// Lexical, as above.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

// True when the name has the shape of a day folder: ten bytes, four digits,
// "-", two digits, "-", two digits. The date itself is not checked.
bool has_day_folder_shape(std::string_view name);

// True when `path` is `base`, or when the first name below `base` has the
// shape of a day (ten bytes: four digits, "-", two digits, "-", two digits).
bool is_dated_path_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace orvo::workspace
