#pragma once
// Switching skills on and off (SKILL.md renamed to and from
// SKILL.md.disabled) and moving skill folders to the desktop Trash.
#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "platform/folders.hpp"

namespace orvo::catalogs {

// Renames the folder's skill file to match `enabled`, touching only
// "SKILL.md" and "SKILL.md.disabled" directly inside it. A folder already
// in that state, or without either file, is left alone and is no error. A
// rename never replaces an existing file: a folder holding both files
// cannot be switched off ("File exists (os error 17)").
Result<void> set_skill_enabled(const std::filesystem::path& dir, bool enabled);

// Each folder in order; the first error ends the call, the folders before
// it stay switched.
Result<void> set_skills_enabled(const std::vector<std::filesystem::path>& dirs, bool enabled);

// Whether `dir` may go to the Trash: an absolute path without ".."
// components, whose parent is a user skill root or ends with a project's
// skill-root part, holding a regular SKILL.md or SKILL.md.disabled.
bool is_trashable_skill_folder(const std::filesystem::path& dir,
                               const platform::EnvLookup& env = platform::process_env());

// Checks every folder first ("not a skill folder: PATH" refuses the whole
// call, nothing moved), then moves each to the Trash in order, stopping at
// the first failure; the folders moved before it stay in the Trash.
Result<void> trash_skill_folders(const std::vector<std::filesystem::path>& dirs,
                                 const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::catalogs
