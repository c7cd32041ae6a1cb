/*
 * Gives a task without a project its own folder at root/day/name, and moves folders of the older
 * layout, which sat beside the root in the same day/name form, into it. Both jobs make sure that
 * the root and then the day folder are real directories before they try candidate names in turn.
 * No lock or in-memory record is kept: an atomic mkdir or a non-replacing rename settles who gets
 * a name.
 */
#include "workspace/projectless.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "workspace/projectless_root.hpp"
#include "platform/files.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBaseNameWords = 6;
// Applies before a suffix is added, so a numbered name can reach 84 bytes with "-100".
constexpr std::size_t kBaseNameBytes = 80;
// Counts the plain name too: the base, then "-2" up to "-100".
constexpr int kNumberedCandidates = 100;
constexpr int kRandomCandidates = 5;

std::unexpected<Error> fail_with(std::string_view message, std::errc code) {
  return fail(Error(std::string(message), std::make_error_code(code)));
}

std::string numbered(const std::string& base, int n) { return base + "-" + std::to_string(n); }

}  // namespace

// A missing prompt and one that leaves no words both give "new-chat"; the allocator's suffixes
// keep such tasks apart.
std::string projectless_base_name(std::optional<std::string_view> prompt) {
  // Lowered by the full rules first, so that the Kelvin sign gives "k".
  std::string name = join_ascii_word_runs(prompt ? to_unicode_lower(*prompt) : std::string(), kBaseNameWords);
  if (name.empty()) return "new-chat";
  if (name.size() > kBaseNameBytes) name.resize(kBaseNameBytes);
  return name;
}

std::string day_folder_name(std::chrono::year_month_day date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

// For a root of /data/app/tasks, this looks for dated paths under /data/app. Paths in the root are
// ruled out first, since the root lies under that parent too. A root of "/" is its own parent and
// has no legacy place.
bool is_legacy_projectless_path(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return false;
  if (names_below(path, *root)) return false;
  const fs::path parent = root->parent_path();
  if (parent.empty() || parent == *root) return false;
  return is_dated_path_under(path, parent);
}

bool is_legacy_projectless_path(const fs::path& path) { return is_legacy_projectless_path(path, projectless_root()); }

Result<void> require_real_directory(const fs::path& path) {
  struct stat info{};
  // lstat does not follow a final link, so a link to a directory is refused as well.
  if (::lstat(path.c_str(), &info) != 0) return fail(Error::from_errno(errno));
  if (!S_ISDIR(info.st_mode)) return fail_with(kNotRealDirectory, std::errc::not_a_directory);
  return {};
}

Result<void> ensure_real_directory(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    ORVO_TRY_VOID(platform::create_private_dirs(path));
  }
  // Also runs after a creation, so success rests on what is at the path now.
  return require_real_directory(path);
}

fs::path join_dir_name(const fs::path& dir, std::string name) { return dir / fs::path(std::move(name)); }

// Gives the new path, an empty optional when a real directory already has the name, or an error.
// mkdir tests and creates in one step, so two callers cannot both get the same folder. A file or
// link under the name is an error, which stops the allocation instead of moving it on to the next
// name.
Result<std::optional<fs::path>> try_create_task_dir(const fs::path& day_folder, std::string_view name) {
  fs::path candidate = join_dir_name(day_folder, std::string(name));
  if (::mkdir(candidate.c_str(), 0700) == 0) return std::optional<fs::path>(std::move(candidate));
  if (errno != EEXIST) return fail(Error::from_errno(errno));
  struct stat info{};
  if (::lstat(candidate.c_str(), &info) != 0) return fail(Error::from_errno(errno));
  if (!S_ISDIR(info.st_mode)) return fail_with(kNotRealDirectory, std::errc::not_a_directory);
  return std::optional<fs::path>();
}

Result<fs::path> allocate_projectless_task_dir(const fs::path& root, std::chrono::year_month_day date,
                                               std::optional<std::string_view> prompt) {
  ORVO_TRY_VOID(ensure_real_directory(root));
  const fs::path day_folder = join_dir_name(root, day_folder_name(date));
  ORVO_TRY_VOID(ensure_real_directory(day_folder));
  const std::string base = projectless_base_name(prompt);
  std::vector<std::string> candidates{base};
  for (int n = 2; n <= kNumberedCandidates; ++n) candidates.push_back(numbered(base, n));
  for (const auto& name : candidates) {
    if (auto created = ORVO_TRY(try_create_task_dir(day_folder, name))) return std::move(*created);
  }
  for (int i = 0; i < kRandomCandidates; ++i) {
    if (auto created = ORVO_TRY(try_create_task_dir(day_folder, base + "-" + Uuid::new_v4().to_string()))) {
      return std::move(*created);
    }
  }
  return fail_with("unable to create a unique projectless task directory", std::errc::file_exists);
}

Result<fs::path> create_projectless_task_dir(std::optional<std::string_view> prompt,
                                             const std::optional<fs::path>& root) {
  if (!root) return fail_with(kNoProjectlessRoot, std::errc::no_such_file_or_directory);
  return allocate_projectless_task_dir(*root, local_today(), prompt);
}

Result<fs::path> create_projectless_task_dir(std::optional<std::string_view> prompt) {
  return create_projectless_task_dir(prompt, projectless_root());
}

Result<fs::path> migrate_legacy_projectless_workspace(fs::path path, const std::optional<fs::path>& root) {
  if (!root) return fail_with(kNoProjectlessRoot, std::errc::no_such_file_or_directory);
  if (names_below(path, *root)) {
    ORVO_TRY_VOID(require_real_directory(path));
    return path;
  }
  const fs::path base = root->parent_path();
  if (base.empty() || base == *root) {
    return fail_with("invalid projectless workspace root", std::errc::invalid_argument);
  }
  const auto below = names_below(path, base);
  // The parent itself was once a task's folder: it stays, and the task gets
  // a fresh folder of today.
  if (below && below->empty()) return allocate_projectless_task_dir(*root, local_today(), std::nullopt);
  if (!below) return fail_with("path is not a legacy projectless workspace", std::errc::invalid_argument);
  // Takes exactly a day and a task name, so 2024-03-07/fix passes and a deeper path does not. A
  // last ".." would name the base itself.
  if (below->size() != 2 || !has_day_folder_shape((*below)[0]) || (*below)[1] == "..") {
    return fail_with("path is not a dated legacy projectless workspace", std::errc::invalid_argument);
  }

  // The source is checked before any destination folder is created, so a bad path leaves no new
  // folders behind.
  ORVO_TRY_VOID(require_real_directory(path));
  ORVO_TRY_VOID(ensure_real_directory(*root));
  const fs::path day_folder = join_dir_name(*root, (*below)[0]);
  ORVO_TRY_VOID(ensure_real_directory(day_folder));
  // Bytes that are not UTF-8 become U+FFFD in the new name, while the rename still uses the
  // original path as its source.
  const std::string name = utf8_lossy((*below)[1]);

  for (int n = 1; n <= kNumberedCandidates; ++n) {
    const fs::path target = join_dir_name(day_folder, n == 1 ? name : numbered(name, n));
    struct stat info{};
    // stat follows links, so a dangling link looks free here; the rename then reports EEXIST and
    // the loop moves on.
    if (::stat(target.c_str(), &info) == 0) continue;
    // Never replace: rename(2) would silently take the place of an empty
    // folder that appeared at the target.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // EEXIST means the name is taken after all, so the next is tried. Other errors, such as EXDEV
    // between file systems, end the move with the source still in place.
    if (errno != EEXIST) return fail(Error::from_errno(errno));
  }
  return fail_with("unable to allocate a destination for the legacy projectless workspace", std::errc::file_exists);
}

Result<fs::path> migrate_legacy_projectless_workspace(fs::path path) {
  return migrate_legacy_projectless_workspace(std::move(path), projectless_root());
}

}  // namespace orvo::workspace
