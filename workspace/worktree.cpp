/*
 * Gives a task its own git worktree and branch, and maps the project's folder into it.
 * create_worktree resolves the project and the repository root to canonical paths, settles and
 * verifies the base commit, and only then makes directories, so a bad base leaves nothing on disk.
 * It next looks for a name free both as a folder and as a branch, and hands the result to git. The
 * file system and the repository hold all the state.
 */
#include "workspace/worktree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/unicode.hpp"
#include "base/error_context.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/git_runner.hpp"
#include "platform/files.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNameWords = 6;
constexpr std::size_t kNameChars = 48;
// The plain name counts as the first candidate, so the numbered ones run from "-2" to "-100".
constexpr int kCandidates = 100;
constexpr std::string_view kBranchPrefix = "orvo/";

// fs::canonical resolves symlinks and fails on a path that does not exist. relative_to_root needs
// both its paths in this form, or a linked project would seem to lie outside its repository.
Result<fs::path> canonical_folder(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return fail(Error::from_code(error));
  return resolved;
}

// The project folder's path below the repository root, or nothing when it
// lies elsewhere. Both are canonical.
std::optional<fs::path> relative_to_root(const fs::path& project, const fs::path& root) {
  // Compares whole components, not characters: under root /srv/repo, the project /srv/repo/app/web
  // gives "app/web", /srv/repo gives an empty path, and /srv/repo2 gives nothing.
  auto p = project.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == project.end() || *p != *r) return std::nullopt;
  }
  fs::path relative;
  for (; p != project.end(); ++p) {
    if (!p->empty()) relative /= *p;
  }
  return relative;
}

// lstat does not follow links, so a dangling symlink still counts as taking the name.
bool entry_exists(const fs::path& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> default_base(const fs::path& root) {
  auto remote_head = ORVO_TRY(run_git_trimmed_optional(root, {"symbolic-ref", "--quiet", "--short",
                                                              "refs/remotes/origin/HEAD"}));
  if (remote_head) {
    const std::string value(trim_white_space(*remote_head));
    if (value.starts_with("origin/")) {
      // Drops the 7 characters of "origin/": "origin/main" becomes "main" if that branch exists
      // locally, else the remote-tracking name is used as it is.
      const std::string local = value.substr(7);
      if (ORVO_TRY(local_branch_exists(root, local))) return local;
    }
    return value;
  }
  auto current = ORVO_TRY(run_git_trimmed_optional(root, {"branch", "--show-current"}));
  if (current && !trim_white_space(*current).empty()) return std::string(trim_white_space(*current));
  // Reached when no branch is checked out, as with a detached HEAD; the call fails if HEAD names
  // no commit.
  ORVO_TRY_VOID(run_git_trimmed(root, {"rev-parse", "--verify", "HEAD"}));
  return std::string("HEAD");
}

Result<void> check_base(const fs::path& root, const std::string& base) {
  const auto unavailable = [&] { return "base branch `" + base + "` is unavailable"; };
  // git would read it as an option: `worktree add` hands the base to
  // `git branch`, which does so even after --end-of-options.
  if (base.starts_with("-")) return fail(unavailable());
  // The "^{commit}" suffix peels a tag to its commit and refuses a name that leads to a tree or
  // blob.
  auto verified = run_git_trimmed(root, {"rev-parse", "--verify", base + "^{commit}"});
  if (!verified) return fail(std::move(verified.error()).context(unavailable()));
  return {};
}

}  // namespace

std::string worktree_name_from_prompt(std::string_view prompt) {
  std::string name = join_ascii_word_runs(prompt, kNameWords);
  if (name.empty()) return "new-worktree";
  // Cuts by bytes, which are whole characters in ASCII; the cut can fall inside a word or just
  // after a "-".
  if (name.size() > kNameChars) name.resize(kNameChars);
  return name;
}

Result<protocol::CreatedWorktree> create_worktree(const fs::path& project_path, const Uuid& project_id,
                                                  const Uuid& session_id, std::string_view prompt,
                                                  const std::optional<std::string>& base_branch,
                                                  const platform::EnvLookup& env) {
  const fs::path home = ORVO_TRY(
      context(platform::profile_dir(env), "could not locate the home directory for the worktrees directory"));
  const fs::path worktrees_root = home / ".tindlewharf" / "worktrees";

  const fs::path project = ORVO_TRY(
      with_context(canonical_folder(project_path), [&] { return "could not open project " + project_path.string(); }));
  const std::string printed_root = ORVO_TRY(
      context(run_git_trimmed(project, {"rev-parse", "--show-toplevel"}), "new worktrees require a Git repository"));
  const fs::path root =
      ORVO_TRY(context(canonical_folder(printed_root), "could not resolve the Git repository root"));
  const auto relative = relative_to_root(project, root);
  if (!relative) return fail("the project is outside its Git repository root");

  std::string base;
  // A blank base branch counts as none given.
  if (base_branch && !trim_white_space(*base_branch).empty()) {
    base = std::string(trim_white_space(*base_branch));
  } else {
    base = ORVO_TRY(default_base(root));
  }
  ORVO_TRY_VOID(check_base(root, base));

  const fs::path project_folder = worktrees_root / project_id.to_string();
  ORVO_TRY_VOID(add_worktree_directory_context(platform::create_private_dirs(project_folder), project_folder));

  const std::string name = worktree_name_from_prompt(prompt);
  std::optional<std::string> chosen;
  for (int n = 1; n <= kCandidates && !chosen; ++n) {
    std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    // Both checks are needed: folders are kept apart by project id but branch names are not, so
    // two projects in one repository can want the same branch. With "fix-login" taken either way,
    // "fix-login-2" is tried next.
    if (entry_exists(project_folder / candidate)) continue;
    if (ORVO_TRY(local_branch_exists(root, std::string(kBranchPrefix) + candidate))) continue;
    chosen = std::move(candidate);
  }
  const bool fallback = !chosen;
  if (fallback) {
    // After 100 taken names, the first 8 characters of the session id make one last candidate; if
    // that is taken too, the call gives up.
    std::string candidate = name + "-" + session_id.to_string().substr(0, 8);
    if (entry_exists(project_folder / candidate) ||
        ORVO_TRY(local_branch_exists(root, std::string(kBranchPrefix) + candidate))) {
      return fail("could not allocate a unique Git worktree name");
    }
    chosen = std::move(candidate);
  }

  const fs::path folder = project_folder / *chosen;
  std::string branch = std::string(kBranchPrefix) + *chosen;
  // `-b` makes git refuse a branch that already exists, so one created since the check above ends
  // in an error and is not reused.
  const auto added =
      ORVO_TRY(add_worktree_add_context(run_git(root, {"worktree", "add", "-b", branch, folder.string(), base})));
  if (!added.success()) return fail(git_failure_message(added));

  // For a project at app/web in the repository, this is app/web inside the new worktree.
  fs::path inside = folder / *relative;
  if (!fallback && !is_folder(inside)) {
    return fail("Git created the worktree, but its project directory is missing: " + inside.string());
  }
  return protocol::CreatedWorktree{std::move(inside), std::move(branch)};
}

}  // namespace orvo::workspace
