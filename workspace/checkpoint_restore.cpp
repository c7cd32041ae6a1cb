/*
 * Saves the working tree as a commit under a checkpoint ref, puts such a commit back over the
 * tree, and falls back to a safety snapshot after another operation has failed. A restore changes
 * files and the index, while HEAD and the branch stay where they are.
 */
#include "workspace/checkpoint_restore.hpp"

#include "workspace/checkpoint_refs.hpp"
#include "workspace/git_runner.hpp"
#include "workspace/snapshots.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

Result<void> capture_checkpoint_ref(const fs::path& cwd, std::string_view ref) {
  ORVO_TRY_VOID(check_checkpoint_ref_name(ref));
  if (!is_git_work_tree(cwd)) return fail("checkpoints require a Git repository");
  const std::string commit = ORVO_TRY(snapshot_worktree(cwd));
  // The ref moves last, so a failed snapshot leaves an earlier checkpoint of that name as it was.
  ORVO_TRY(run_git_text(cwd, {"update-ref", std::string(ref), commit}));
  return {};
}

Result<void> restore_checkpoint_ref(const fs::path& cwd, std::string_view ref) {
  const auto commit = resolve_git_commit(cwd, ref);
  if (!commit) return fail("checkpoint `" + std::string(ref) + "` is unavailable");
  auto restored = ORVO_TRY(run_git(cwd, {"restore", "--source", *commit, "--worktree", "--staged", "--", "."}));
  if (!restored.success()) return fail(git_failure_message(restored));
  // Clean must run while the index still matches the checkpoint: after the reset below, a
  // checkpoint file that HEAD does not hold would count as untracked and be deleted. Ignored files
  // stay, since -x is not given.
  ORVO_TRY(run_git_text(cwd, {"clean", "-fd", "--", "."}));
  // Without a commit there is nothing to reset the index to.
  auto head = run_git(cwd, {"rev-parse", "--verify", "HEAD"});
  if (head && head->success()) ORVO_TRY(run_git_text(cwd, {"reset", "--quiet", "--", "."}));
  return {};
}

Error restore_safety_snapshot(const fs::path& cwd, std::string_view snapshot_ref, std::string_view context,
                              Error failure) {
  std::string message = std::string(context) + ": " + failure.message();
  auto restored = restore_checkpoint_ref(cwd, snapshot_ref);
  // The snapshot ref is deleted only once its content is back. If the restore fails, the ref is
  // kept and named in the message. Both ways return an error, because the operation itself failed.
  if (restored) {
    (void)delete_checkpoint_ref(cwd, snapshot_ref);
    return Error(message + "; the original worktree was restored");
  }
  return Error(message + "; restoring the safety snapshot also failed: " + restored.error().message() +
               "; snapshot: " + std::string(snapshot_ref));
}

}  // namespace orvo::workspace
