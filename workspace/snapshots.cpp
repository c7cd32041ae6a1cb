/*
 * Records the working tree as a commit by staging it into a throwaway index, so the user's own
 * index and HEAD stay as they are. snapshot_worktree_commit runs read-tree, add, write-tree and
 * commit-tree in that order, the first only when there is a base. capture_turn_start builds on
 * this: it lists the refs, makes their commits parents of the snapshot, then writes refs to it.
 * Until a ref leads to a snapshot commit, nothing protects it from git's garbage collection.
 */
#include "workspace/snapshots.hpp"

#include <unistd.h>

#include <map>
#include <set>
#include <span>

#include "base/unicode.hpp"
#include "workspace/checkpoint_refs.hpp"
#include "workspace/git_runner.hpp"
#include "protocol/checkpoint.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotsNeedRepository = "worktree snapshots require a Git repository";
// %09 is a tab, which no ref name can hold. The starred fields describe what an annotated tag
// points to and are empty for other refs.
constexpr std::string_view kRefListingFormat =
    "--format=%(refname)%09%(objecttype)%09%(objectname)%09%(*objecttype)%09%(*objectname)";

Result<std::string> checked_text(Result<ProcessOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  if (!output->success()) return fail(git_failure_message(*output));
  return utf8_lossy(output->stdout_bytes);
}

// A fresh temporary index path in the git common directory.
Result<fs::path> temporary_index_path(const fs::path& cwd) {
  const std::string text = ORVO_TRY(run_git_text(cwd, {"rev-parse", "--git-common-dir"}));
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail("git did not return its common directory");
  fs::path common(trimmed);
  // git may answer relative to the folder it ran in, such as ".git"; for cwd /repo that becomes
  // /repo/.git, whatever this process's own working directory is.
  if (common.is_relative()) common = cwd / common;
  return common / (std::string(kTemporaryIndexPrefix) + Uuid::new_v4().to_string());
}

// Removes the temporary index and git's lock beside it, whatever happened.
class TemporaryIndex {
 public:
  explicit TemporaryIndex(fs::path path) : path_(std::move(path)) {}
  // A copy's destructor would delete the index while the other object still uses it.
  TemporaryIndex(const TemporaryIndex&) = delete;
  TemporaryIndex& operator=(const TemporaryIndex&) = delete;
  ~TemporaryIndex() {
    ::unlink(path_.c_str());
    ::unlink((path_.native() + ".lock").c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::string> run_with_index(const fs::path& cwd, const fs::path& index, const std::vector<std::string>& args) {
  platform::ProcessCommand command = direct_git_command(cwd, args);
  command.set_env("GIT_INDEX_FILE", index.native());
  return checked_text(run_direct_git(std::move(command)));
}

Result<std::string> object_id(Result<std::string> output, std::string_view missing) {
  if (!output) return output;
  std::string id(trim_white_space(*output));
  if (id.empty()) return fail(std::string(missing));
  return id;
}

std::vector<std::string> commit_tree_args(std::string_view tree, std::string_view message,
                                          const std::vector<std::string>& parents) {
  std::vector<std::string> args = {"commit-tree", std::string(tree), "-m", std::string(message)};
  for (const std::string& parent : parents) {
    args.push_back("-p");
    args.push_back(parent);
  }
  return args;
}

// Commits of the empty tree holding `tips` in order, at most the cap each.
Result<std::vector<std::string>> gathered(const fs::path& cwd, std::span<const std::string> tips) {
  std::vector<std::string> commits;
  for (std::size_t start = 0; start < tips.size(); start += kMaxSnapshotParents) {
    auto group = tips.subspan(start, std::min(kMaxSnapshotParents, tips.size() - start));
    commits.push_back(
        ORVO_TRY(commit_tree_snapshot(cwd, kEmptyTreeId, kTurnStartTipsMessage, {group.begin(), group.end()})));
  }
  return commits;
}

// Past the cap, the last tips go into commits of their own that take their
// place as parents, so every tip stays reachable from the snapshot and no
// command line grows without bound. Up to the cap the list is unchanged.
Result<std::vector<std::string>> bounded_parents(const fs::path& cwd, std::vector<std::string> parents) {
  if (parents.size() <= kMaxSnapshotParents) return parents;
  std::size_t groups = 1;
  // Finds the fewest gathering commits that leave room for themselves under the cap. With 2000
  // parents, one group would keep 999 and leave 1001, which needs two; two groups keep 998 and
  // leave 1002, which fit.
  while (groups < kMaxSnapshotParents &&
         (parents.size() - (kMaxSnapshotParents - groups) + kMaxSnapshotParents - 1) / kMaxSnapshotParents > groups) {
    ++groups;
  }
  // Reached beyond 999001 parents, when even 999 groups with one parent kept are too few. The
  // whole list is gathered and the shorter one bounded again; a million parents become 1000
  // commits, which the first check lets through.
  if (groups >= kMaxSnapshotParents) {
    return bounded_parents(cwd, ORVO_TRY(gathered(cwd, parents)));
  }
  const std::size_t kept = kMaxSnapshotParents - groups;
  // Must come before the resize, because the span points into parents.
  std::vector<std::string> rest = ORVO_TRY(gathered(cwd, std::span<const std::string>(parents).subspan(kept)));
  parents.resize(kept);
  parents.insert(parents.end(), rest.begin(), rest.end());
  return parents;
}

}  // namespace

Result<std::string> run_git_with_checkpoint_identity(const fs::path& cwd, const fs::path& index,
                                                     const std::vector<std::string>& args) {
  platform::ProcessCommand command = direct_git_command(cwd, args);
  command.set_env("GIT_INDEX_FILE", index.native());
  // These variables take precedence over the user's configured name and address, so commit-tree
  // also works where none is set.
  command.set_env("GIT_AUTHOR_NAME", std::string(kCheckpointAuthorName));
  command.set_env("GIT_AUTHOR_EMAIL", std::string(kCheckpointAuthorEmail));
  command.set_env("GIT_COMMITTER_NAME", std::string(kCheckpointAuthorName));
  command.set_env("GIT_COMMITTER_EMAIL", std::string(kCheckpointAuthorEmail));
  return checked_text(run_direct_git(std::move(command)));
}

Result<std::string> snapshot_worktree_commit(const fs::path& cwd, const std::optional<std::string>& base,
                                             std::string_view message, const std::vector<std::string>& parents) {
  if (!is_git_work_tree(cwd)) return fail(std::string(kSnapshotsNeedRepository));
  // Owned before the first git call that can create the file, so an early return on failure still
  // removes it.
  const TemporaryIndex index(ORVO_TRY(temporary_index_path(cwd)));
  // The add below covers only cwd. Starting from base keeps the rest of the repository in the tree
  // when cwd is a subfolder, and keeps files that are tracked although ignored.
  if (base) ORVO_TRY(run_with_index(cwd, index.path(), {"read-tree", *base}));
  ORVO_TRY(run_with_index(cwd, index.path(), {"add", "-A", "--", "."}));
  const std::string tree =
      ORVO_TRY(object_id(run_with_index(cwd, index.path(), {"write-tree"}), "git write-tree returned no object id"));
  return object_id(run_git_with_checkpoint_identity(cwd, index.path(), commit_tree_args(tree, message, parents)),
                   "git commit-tree returned no object id");
}

Result<std::string> snapshot_worktree(const fs::path& cwd) {
  if (!is_git_work_tree(cwd)) return fail(std::string(kSnapshotsNeedRepository));
  return snapshot_worktree_commit(cwd, resolve_git_commit(cwd, "HEAD"), kWorktreeSnapshotMessage, {});
}

Result<std::string> commit_tree_snapshot(const fs::path& cwd, std::string_view tree, std::string_view message,
                                         const std::vector<std::string>& parents) {
  // Named but never created: commit-tree reads no index.
  const fs::path index = ORVO_TRY(temporary_index_path(cwd));
  auto output = ORVO_TRY(run_git_with_checkpoint_identity(cwd, index, commit_tree_args(tree, message, parents)));
  return std::string(trim_white_space(output));
}

std::optional<std::string> current_branch_ref(const fs::path& cwd) {
  // Reads the name stored in HEAD without looking up a commit, which is why an unborn branch has
  // one; a detached HEAD makes the command fail.
  auto output = run_git(cwd, {"symbolic-ref", "--quiet", "HEAD"});
  if (!output || !output->success()) return std::nullopt;
  std::string name(trim_white_space(utf8_lossy(output->stdout_bytes)));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::pair<std::string, std::string>> parse_ref_commit_line(std::string_view line) {
  line = trim_white_space(line);
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (fields.size() < 3) return std::nullopt;
  std::string_view commit;
  // A branch has type "commit" and its id in fields[2]. An annotated tag has type "tag", so the
  // peeled pair in fields[3] and fields[4] decides; a tag on a tree leaves commit empty and the
  // line is dropped.
  if (fields[1] == "commit") {
    commit = fields[2];
  } else if (fields.size() >= 5 && fields[3] == "commit") {
    commit = fields[4];
  }
  if (fields[0].empty() || commit.empty()) return std::nullopt;
  return std::pair{std::string(fields[0]), std::string(commit)};
}

Result<void> capture_turn_start(const fs::path& cwd, const Uuid& session, std::uint64_t turn) {
  if (!is_git_work_tree(cwd)) return {};
  protocol::TurnStartMetadata metadata;
  metadata.head = resolve_git_commit(cwd, "HEAD");
  metadata.branch = current_branch_ref(cwd);
  const std::string listing =
      ORVO_TRY(checked_text(run_git(cwd, {"for-each-ref", std::string(kRefListingFormat), "refs/heads",
                                          "refs/remotes", "refs/tags"})));
  std::string_view rest = listing;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_ref_commit_line(line)) metadata.refs[entry->first] = entry->second;
  }
  const std::string message = ORVO_TRY(protocol::turn_start_commit_message(metadata));

  std::vector<std::string> parents;
  // Holds views into metadata, which must not change while this set is in use. With HEAD at A,
  // main at A and two tags at B, the parents are A and B.
  std::set<std::string_view> seen;
  if (metadata.head) {
    parents.push_back(*metadata.head);
    seen.insert(*metadata.head);
  }
  for (const auto& [name, commit] : metadata.refs) {
    if (seen.insert(commit).second) parents.push_back(commit);
  }
  parents = ORVO_TRY(bounded_parents(cwd, std::move(parents)));
  const std::string commit = ORVO_TRY(snapshot_worktree_commit(cwd, metadata.head, message, parents));

  RefUpdateBatch batch;
  batch.update(turn_start_ref(session, turn), commit);
  // Turn 0 has no turn before it and uses its own number. For turn 3, turn_ref 2 is set to this
  // snapshot only if it does not resolve, so an existing checkpoint is not moved; last_turn_range
  // can fall back on it as a base.
  const std::uint64_t previous = turn == 0 ? 0 : turn - 1;
  if (!resolve_git_commit(cwd, turn_ref(session, previous))) batch.update(turn_ref(session, previous), commit);
  return apply_ref_updates(cwd, std::move(batch));
}

}  // namespace orvo::workspace
