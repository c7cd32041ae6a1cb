/*
 * Turns a skill on or off by renaming its skill file, and clears folders for the Trash by judging
 * the text of their paths before looking at the disk. Both halves test skill files with the same
 * regular-file check. For the Trash, a path is split into names, its parent is matched against the
 * user and project roots, and the names are joined again into the path that is moved. The batch
 * calls differ: switching acts folder by folder, while trashing approves the whole list before the
 * first move.
 */
#include "catalogs/skill_switches.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "catalogs/command_files.hpp"
#include "catalogs/desktop_trash.hpp"
#include "catalogs/skills_catalog.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;

namespace {

// A path that cannot be looked up counts as no skill file, and so does a folder that happens to be
// named SKILL.md.
bool is_regular_skill_file(const fs::path& path) {
  const auto info = followed_stat(path);
  return info && S_ISREG(info->st_mode);
}

// A replacing rename would destroy a file already at `to`.
Result<void> rename_skill_file_without_replacing(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so a file appearing at the
  // target in between gives an error instead of being lost.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail_errno();
  return {};
}

// The names of an absolute or relative path, empty and "." ones folded
// away; nothing when one of them is "..", whose meaning depends on links.
std::optional<std::vector<std::string_view>> trash_check_components(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Whole names are compared, so "/p/my.claude/skills" does not end with ".claude/skills". The size
// test comes first to keep the start of the comparison inside `parts`.
bool ends_with_components(const std::vector<std::string_view>& parts, const std::vector<std::string_view>& tail) {
  return tail.size() <= parts.size() && std::equal(tail.begin(), tail.end(), parts.end() - tail.size());
}

// The folder's path with its names joined again, as it will be moved.
std::optional<fs::path> trashable_skill_path(const fs::path& dir, const platform::EnvLookup& env) {
  const std::string& text = dir.native();
  if (!text.starts_with('/')) return std::nullopt;
  const auto parts = trash_check_components(text);
  // Refuses "/" itself, which has no names, and folders whose own name is hidden. The parent below
  // can then leave out the last name without an empty check.
  if (!parts || parts->empty() || parts->back().starts_with('.')) return std::nullopt;
  const std::vector<std::string_view> parent(parts->begin(), parts->end() - 1);

  bool in_root = false;
  for (const SkillRoot& root : user_skill_roots(env)) {
    const auto root_parts = trash_check_components(root.path.native());
    // Splitting drops the leading slash, so without this test a relative root "home/u/skills"
    // would equal the parent "/home/u/skills".
    if (root.path.native().starts_with('/') && root_parts && *root_parts == parent) in_root = true;
  }
  for (const std::string_view part : project_skill_parts)
    if (ends_with_components(parent, *trash_check_components(part))) in_root = true;
  if (!in_root) return std::nullopt;

  std::string normal;
  for (const std::string_view part : *parts) {
    normal += '/';
    normal += part;
  }
  const fs::path folder(std::move(normal));
  if (!is_regular_skill_file(join_skill_path(folder, "SKILL.md")) &&
      !is_regular_skill_file(join_skill_path(folder, "SKILL.md.disabled")))
    return std::nullopt;
  return folder;
}

}  // namespace

Result<void> set_skill_enabled(const fs::path& dir, bool enabled) {
  const fs::path on = join_skill_path(dir, "SKILL.md");
  const fs::path off = join_skill_path(dir, "SKILL.md.disabled");
  if (enabled) {
    // With both files present the skill already counts as on, so switching on succeeds without
    // touching either.
    if (is_regular_skill_file(on)) return {};
    if (is_regular_skill_file(off)) return rename_skill_file_without_replacing(off, on);
    return {};
  }
  if (is_regular_skill_file(on)) return rename_skill_file_without_replacing(on, off);
  return {};
}

Result<void> set_skills_enabled(const std::vector<fs::path>& dirs, bool enabled) {
  for (const fs::path& dir : dirs) ORVO_TRY_VOID(set_skill_enabled(dir, enabled));
  return {};
}

bool is_trashable_skill_folder(const fs::path& dir, const platform::EnvLookup& env) {
  return trashable_skill_path(dir, env).has_value();
}

Result<void> trash_skill_folders(const std::vector<fs::path>& dirs, const platform::EnvLookup& env) {
  std::vector<fs::path> folders;
  folders.reserve(dirs.size());
  // Paths are collected in their rejoined form, and nothing moves until the last one has passed.
  for (const fs::path& dir : dirs) {
    auto folder = trashable_skill_path(dir, env);
    if (!folder) return fail("not a skill folder: " + dir.string());
    folders.push_back(std::move(*folder));
  }
  for (const fs::path& folder : folders) ORVO_TRY_VOID(move_to_desktop_trash(folder));
  return {};
}

}  // namespace orvo::catalogs
