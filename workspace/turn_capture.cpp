/*
 * Records the work tree at the end of a turn as a checkpoint with line counts per file.
 * capture_turn_checkpoint snapshots the tree and points the turn's ref at it, then settles what to
 * diff against: the commit from choose_base if the turn's start was recorded, else the previous
 * turn's ref. choose_base asks find_anchor when HEAD has moved to another line of history. State
 * passes from turn to turn through refs in the repository, so a capture depends on those written
 * before it.
 */
#include "workspace/turn_capture.hpp"

#include "base/clock.hpp"
#include "base/unicode.hpp"
#include "workspace/checkpoint_refs.hpp"
#include "workspace/git_branches.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/snapshots.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

// The lines of git's output, a CR before each LF dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its owner must outlive them. A closing LF adds no empty last
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

protocol::Checkpoint assembled(std::uint64_t turn, std::string ref, protocol::CheckpointStatus status,
                               std::vector<protocol::CheckpointFile> files, const SystemClock& clock) {
  protocol::Checkpoint checkpoint;
  checkpoint.turn_count = turn;
  checkpoint.git_ref = std::move(ref);
  checkpoint.status = status;
  for (const auto& file : files) {
    checkpoint.additions += file.additions;  // unsigned: wraps on overflow
    checkpoint.deletions += file.deletions;
  }
  checkpoint.files = std::move(files);
  checkpoint.created_at = unix_seconds(clock());
  return checkpoint;
}

Result<std::string> empty_tree_base(const fs::path& cwd) {
  return commit_tree_snapshot(cwd, kEmptyTreeId, kEmptyTurnDiffBaseMessage);
}

// The commit on the current line of history where the turn began.
Result<std::string> find_anchor(const fs::path& cwd, const protocol::TurnStartMetadata& start,
                                const std::optional<std::string>& branch, const std::optional<std::string>& head,
                                const std::string& turn_start) {
  // A branch that was there at the turn start is anchored at its tip of that time, so commits
  // added to it since count toward the turn.
  if (branch) {
    if (auto tip = start.refs.find(*branch); tip != start.refs.end()) return tip->second;
  }
  if (!head) return empty_tree_base(cwd);
  // Lists the commits on HEAD's first-parent chain that the turn start cannot reach, oldest first.
  // If the turn began at B and a new branch added C and D, git prints C, D, and C^1 gives B. A
  // root commit has no parent, so the base is then the empty tree.
  const std::string grown =
      ORVO_TRY(run_git_text(cwd, {"rev-list", "--first-parent", "--reverse", *head, "--not", turn_start}));
  for (std::string_view line : lines_of(grown)) {
    const std::string_view oldest = trim_white_space(line);
    if (oldest.empty()) continue;
    if (auto parent = resolve_git_commit(cwd, std::string(oldest) + "^1")) return std::move(*parent);
    return empty_tree_base(cwd);
  }
  // No new commits: HEAD is reachable from the turn start and is its own anchor.
  return *head;
}

Result<std::string> choose_base(const fs::path& cwd, const protocol::TurnStartMetadata& start,
                                const std::optional<std::string>& branch, const std::optional<std::string>& head,
                                const std::string& turn_start) {
  // Two branches compare by name alone, so commits made on the branch during the turn keep the
  // place. Two detached HEADs must be the same commit, and a switch between branch and detached
  // HEAD is a move.
  const bool same_place = (start.branch && branch) ? *start.branch == *branch
                                                   : (!start.branch && !branch && start.head == head);
  if (same_place) return turn_start;
  const std::string anchor = ORVO_TRY(find_anchor(cwd, start, branch, head, turn_start));
  if (!start.head) return anchor;
  // The turn-start snapshot already is this anchor plus the edits uncommitted at that moment.
  if (anchor == *start.head) return turn_start;
  const std::string changed = ORVO_TRY(run_git_text(cwd, {"diff", "--name-only", *start.head, turn_start}));
  if (trim_white_space(changed).empty()) return anchor;
  // git 2.39's merge-tree has no --merge-base: a commit of the anchor's
  // tree on top of the turn-start HEAD makes that HEAD the only merge base,
  // so the merge applies the turn-start changes to the anchor's tree.
  const std::string merge_side =
      ORVO_TRY(commit_tree_snapshot(cwd, anchor + "^{tree}", kTurnDiffBaseMessage, {*start.head}));
  const std::string merged = ORVO_TRY(run_git_text(cwd, {"merge-tree", "--write-tree", merge_side, turn_start}));
  const auto lines = lines_of(merged);
  const std::string_view tree = lines.empty() ? std::string_view() : trim_white_space(lines.front());
  if (tree.empty()) return fail("git merge-tree returned no tree");
  // A bare tree would not do: capture_turn_checkpoint resolves the base ref as a commit before it
  // diffs.
  return commit_tree_snapshot(cwd, tree, kTurnDiffBaseMessage);
}

}  // namespace

std::vector<protocol::CheckpointFile> read_numstat(std::string_view text) {
  std::vector<protocol::CheckpointFile> files;
  for (std::string_view line : lines_of(text)) {
    if (trim_white_space(line).empty()) continue;
    // "3\t1\tsrc/a.cpp" gives 3 added and 1 deleted; a binary file's "-\t-\tlogo.png" gives 0 and
    // 0 but stays in the list.
    const std::size_t first = line.find('\t');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    protocol::CheckpointFile file;
    file.additions = parse_count(line.substr(0, first)).value_or(0);
    file.deletions = parse_count(line.substr(first + 1, second - first - 1)).value_or(0);
    file.path = std::string(line.substr(second + 1));
    files.push_back(std::move(file));
  }
  return files;
}

Result<protocol::Checkpoint> capture_turn_checkpoint(const fs::path& cwd, const Uuid& session, std::uint64_t turn,
                                                     const SystemClock& clock) {
  using protocol::CheckpointStatus;
  std::string ref = turn_ref(session, turn);
  if (!is_git_work_tree(cwd)) return assembled(turn, std::move(ref), CheckpointStatus::unavailable, {}, clock);
  const std::optional<std::string> branch = current_branch_ref(cwd);
  const std::optional<std::string> head = resolve_git_commit(cwd, "HEAD");
  const std::string end = ORVO_TRY(snapshot_worktree_commit(cwd, head, kWorktreeSnapshotMessage, {}));
  // Written before the base is worked out, so a later failure still leaves the snapshot under the
  // turn's ref.
  ORVO_TRY(run_git_text(cwd, {"update-ref", ref, end}));
  // Turn 0 has no predecessor, and the unsigned `turn - 1` below would wrap.
  if (turn == 0) return assembled(turn, std::move(ref), CheckpointStatus::ready, {}, clock);

  std::string base_ref = turn_ref(session, turn - 1);
  if (const auto turn_start = resolve_git_commit(cwd, turn_start_ref(session, turn))) {
    const std::string message = ORVO_TRY(run_git_text(cwd, {"show", "-s", "--format=%B", *turn_start}));
    const protocol::TurnStartMetadata start = ORVO_TRY(protocol::read_turn_start_metadata(message));
    const std::string base = ORVO_TRY(choose_base(cwd, start, branch, head, *turn_start));
    base_ref = turn_diff_ref(session, turn);
    ORVO_TRY(run_git_text(cwd, {"update-ref", base_ref, base}));
  }
  // With no base to compare, the checkpoint is still ready, with no files and zero totals.
  if (!resolve_git_commit(cwd, base_ref)) return assembled(turn, std::move(ref), CheckpointStatus::ready, {}, clock);
  // The "." limits the diff to the folder git runs in, so a project in a subfolder does not count
  // changes elsewhere in the repository.
  const std::string numstat = ORVO_TRY(run_git_text(cwd, {"diff", "--numstat", base_ref, ref, "--", "."}));
  return assembled(turn, std::move(ref), CheckpointStatus::ready, read_numstat(numstat), clock);
}

}  // namespace orvo::workspace
