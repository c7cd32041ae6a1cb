#pragma once

// Projectless workspaces: the working folders of tasks that belong to no
// project. They live under the projectless root (core/projectless_root), in
// day folders named after the local date ("2025-03-07"), each task folder
// named after the task's first prompt. Two older layouts are moved into this
// one: the root's parent used as a task's folder, and day folders directly
// in the root's parent.
//
// Every failure is an Error with a generic category code beside its text
// (not found, invalid argument, not a directory, file exists) or the OS
// error of the failing call.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::workspace {

inline constexpr std::string_view kNoProjectlessRoot =
    "could not locate the home directory for ~/.tindlewharf/projects";
inline constexpr std::string_view kNotRealDirectory = "projectless task directory must be a real directory";

// The task folder's base name: the prompt lower-cased by the full Unicode
// rules, its first six runs of ASCII letters and digits joined by "-", cut
// to 80 bytes; "new-chat" when nothing is left.
std::string projectless_base_name(std::optional<std::string_view> prompt);

// The day folder's name, "%Y-%m-%d".
std::string day_folder_name(std::chrono::year_month_day date);
// Today in the local time zone.
std::chrono::year_month_day local_today();

// True for a path in one of the older layouts, which start-up moves: the
// root's parent itself or anything below one of its day-shaped folders.
// False without a root and for anything under the root. Lexical.
bool is_legacy_projectless_path(const std::filesystem::path& path);
bool is_legacy_projectless_path(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root);

// Creates a fresh task folder for the prompt in today's day folder under
// the root.
Result<std::filesystem::path> create_projectless_task_dir(std::optional<std::string_view> prompt);
Result<std::filesystem::path> create_projectless_task_dir(std::optional<std::string_view> prompt,
                                                          const std::optional<std::filesystem::path>& root);

// Moves a task folder of an older layout under the root, keeping its day
// and (when free) its name; never replaces anything at the target. A path
// already under the root is returned as it is; the root's parent itself
// gets a fresh "new-chat" folder and is left alone.
Result<std::filesystem::path> migrate_legacy_projectless_workspace(std::filesystem::path path);
Result<std::filesystem::path> migrate_legacy_projectless_workspace(std::filesystem::path path,
                                                                   const std::optional<std::filesystem::path>& root);

// Creates a task folder in the day folder of `date` under `root`: the base
// name, then "-2" to "-100", then up to five "-" + UUID, each created
// exclusively, so that two requests never share a folder.
Result<std::filesystem::path> allocate_projectless_task_dir(const std::filesystem::path& root,
                                                            std::chrono::year_month_day date,
                                                            std::optional<std::string_view> prompt);

// Creates exactly `day_folder`/`name`: its path, or nothing when a real
// directory of that name is already there. Anything else of that name
// fails with kNotRealDirectory.
Result<std::optional<std::filesystem::path>> try_create_task_dir(const std::filesystem::path& day_folder,
                                                                 std::string_view name);

// Creates the folder (and missing parents, 0700) when nothing is there, then
// requires it to be a real directory.
Result<void> ensure_real_directory(const std::filesystem::path& path);
// Fails unless the entry itself, links not followed, is a directory.
Result<void> require_real_directory(const std::filesystem::path& path);

// The directory with `name` appended as one more component.
std::filesystem::path join_dir_name(const std::filesystem::path& dir, std::string name);

}  // namespace orvo::workspace
