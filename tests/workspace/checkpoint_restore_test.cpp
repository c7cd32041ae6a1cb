/*
 * Runs checkpoint capture and restore against real temporary Git repositories and then compares
 * the working tree, the index and the refs. The usual course is to edit files, record them under a
 * ref, edit again, restore, and look at what came back. Some tests go through
 * run_workspace_operation with a CaptureRef or RestoreRef value, others call the capture and
 * restore functions directly. The last test covers the safety snapshot, whose restore reports its
 * own outcome inside the error it returns.
 */
#include "workspace/checkpoint_restore.hpp"

#include <gtest/gtest.h>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/operations.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
using test_support::GitRepo;
using test_support::read_text;
using test_support::TempDir;

// Folding success into "(ok)" lets one comparison check the outcome and still print the error
// message when an operation fails unexpectedly.
std::string restore_error_of(const Result<protocol::WorkspaceOperationResult>& result) {
  return result ? "(ok)" : result.error().message();
}

// The working tree's files (outside .git) with their contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // Keys are paths relative to the root, such as "new/untracked.txt". Directories show up only
  // through the files in them, so an empty directory left behind makes no difference to a
  // comparison.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // Recursion has to be switched off before the continue, or the next increment would descend
      // into .git, where Git's own files differ between two otherwise equal trees.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read_text(it->path());
  }
  return files;
}

TEST(CaptureRef, OutsideARepositoryAndWithoutCommits) {
  TempDir outside{"orvo-plain"};
  EXPECT_EQ(restore_error_of(run_workspace_operation(op::CaptureRef{outside.path(), "refs/orvo/x"})),
            "checkpoints require a Git repository");

  GitRepo unborn(false);
  unborn.write("a.txt", "a\n");
  ASSERT_EQ(restore_error_of(run_workspace_operation(op::CaptureRef{unborn.root(), "refs/orvo/x"})), "(ok)");
  // %P prints the parent hashes, so the empty text before the bar shows that a snapshot taken on
  // an unborn branch is a root commit.
  EXPECT_EQ(unborn.git({"log", "-1", "--format=%P|%s", "refs/orvo/x"}), "|Orvo worktree snapshot\n");
  // a.txt was never added, so finding it here shows that capture records untracked files too.
  EXPECT_EQ(unborn.git({"ls-tree", "-r", "--name-only", "refs/orvo/x"}), "a.txt\n");
}

TEST(RestoreRef, PutsTheCheckpointBackAndLeavesTheIndexOnHead) {
  GitRepo repo;
  repo.write(".gitignore", "*.log\n");
  repo.write("gone.txt", "kept in the checkpoint\n");
  repo.commit_all("base");
  repo.write("README.md", "checkpointed edit\n");
  ASSERT_EQ(restore_error_of(run_workspace_operation(op::CaptureRef{repo.root(), "refs/orvo/cp"})), "(ok)");
  const auto checkpointed = tree_of(repo.root());

  // The later changes cover one case each: a tracked file overwritten, one deleted, an untracked
  // file added and an ignored file added. Staging README.md also moves the index away from HEAD,
  // which gives the restore something to reset.
  repo.write("README.md", "later edit\n");
  fs::remove(repo.root() / "gone.txt");
  repo.write("new/untracked.txt", "made after the checkpoint\n");
  repo.write("debug.log", "ignored\n");
  repo.git({"add", "README.md"});

  ASSERT_EQ(restore_error_of(run_workspace_operation(op::RestoreRef{repo.root(), "refs/orvo/cp"})), "(ok)");
  auto expected = checkpointed;
  // The restore removes new/untracked.txt but leaves files that .gitignore covers, so the log is
  // added to the expected tree.
  expected["debug.log"] = "ignored\n";
  EXPECT_EQ(tree_of(repo.root()), expected);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "");
  // The index matches HEAD again, so the checkpointed edit appears as an unstaged change.
  EXPECT_EQ(repo.git({"diff", "--name-only"}), "README.md\n");
}

TEST(RestoreRef, AMissingCheckpointChangesNothing) {
  GitRepo repo;
  repo.write("README.md", "edited\n");
  const auto before = tree_of(repo.root());
  // "-x" could be taken for an option by a Git command; getting the same message as for an absent
  // ref shows that it is handled as a name.
  for (const std::string name : {"refs/orvo/missing", "-x"}) {
    EXPECT_EQ(restore_error_of(run_workspace_operation(op::RestoreRef{repo.root(), name})),
              "checkpoint `" + name + "` is unavailable");
  }
  EXPECT_EQ(tree_of(repo.root()), before);
}

TEST(RestoreRef, AnyRevisionIsAcceptedEvenOneStartingWithADash) {
  GitRepo repo;
  // update-ref is used because git branch refuses a name that starts with a dash.
  repo.git({"update-ref", "refs/heads/-x", "HEAD"});
  repo.write("README.md", "edited\n");
  ASSERT_EQ(restore_error_of(run_workspace_operation(op::RestoreRef{repo.root(), "-x"})), "(ok)");
  EXPECT_EQ(read_text(repo.root() / "README.md"), "hello\n");
}

TEST(RestoreRef, WithoutCommitsTheIndexKeepsTheCheckpoint) {
  GitRepo unborn(false);
  unborn.write("a.txt", "a\n");
  ASSERT_TRUE(capture_checkpoint_ref(unborn.root(), "refs/orvo/cp").has_value());
  unborn.write("a.txt", "changed\n");
  unborn.write("b.txt", "new\n");
  ASSERT_TRUE(restore_checkpoint_ref(unborn.root(), "refs/orvo/cp").has_value());
  EXPECT_EQ(tree_of(unborn.root()), (std::map<std::string, std::string>{{"a.txt", "a\n"}}));
  // A --stage line holds a 6-digit mode, a space, a 40-digit hash, a space, the stage digit and a
  // tab, 50 characters in all, so the rest is the path. An entry for b.txt would add a second line
  // and fail the comparison.
  EXPECT_EQ(unborn.git({"ls-files", "--stage"}).substr(50), "a.txt\n");
}

TEST(SafetySnapshot, ReportsWhetherTheOriginalTreeCameBack) {
  GitRepo repo;
  // Checking a .bin file out fails; recording one works.
  repo.git({"config", "filter.fragile.clean", "cat"});
  repo.git({"config", "filter.fragile.smudge", "false"});
  // Without this setting Git would fall back to the unfiltered content when the smudge command
  // fails, and the second case would restore normally.
  repo.git({"config", "filter.fragile.required", "true"});
  repo.write(".gitattributes", "*.bin filter=fragile\n");
  repo.commit_all("attributes");
  struct Case {
    const char* name;
    bool restorable;
    std::string expected_tail;
  } cases[] = {
      {"restorable", true, "; the original worktree was restored"},
      {"not restorable", false, "; restoring the safety snapshot also failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ref = safety_snapshot_ref(Uuid::new_v4());
    // The order of the cases matters: data.bin stays in the worktree once written, so a restorable
    // case placed after this one would capture it as well.
    if (!c.restorable) repo.write("data.bin", "payload\n");
    repo.write("README.md", std::string("before the rewind, ") + c.name + "\n");
    ASSERT_TRUE(capture_checkpoint_ref(repo.root(), ref).has_value());
    repo.write("README.md", "half rewound\n");
    const Error error = restore_safety_snapshot(repo.root(), ref, "could not restore the selected checkpoint",
                                                Error("inner cause").context("restore failed"));
    // Only the outer context "restore failed" is part of the message; "inner cause" stays in the
    // chain, which is why the chain has one entry.
    const std::string head = "could not restore the selected checkpoint: restore failed";
    ASSERT_TRUE(error.message().starts_with(head + c.expected_tail)) << error.message();
    EXPECT_EQ(error.chain().size(), 1u);
    // The ref is deleted once the tree is back, but kept after a failed restore so that the
    // snapshot named at the end of the message can still be resolved.
    EXPECT_EQ(resolve_git_commit(repo.root(), ref).has_value(), !c.restorable);
    if (c.restorable) {
      EXPECT_EQ(error.message(), head + c.expected_tail);
      EXPECT_EQ(read_text(repo.root() / "README.md"), "before the rewind, restorable\n");
    } else {
      EXPECT_TRUE(error.message().ends_with("; snapshot: " + ref)) << error.message();
    }
  }
}

}  // namespace
}  // namespace orvo::workspace
