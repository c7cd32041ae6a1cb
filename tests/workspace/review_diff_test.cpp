/*
 * Builds throwaway Git repositories, brings them into a known state and checks the numstat text
 * and patch that collect_review_diff returns for each kind of source. Several tests go through
 * numstat_of, which folds success and failure into one string so that a table row can expect
 * either. The others keep the whole result to look at the patch, the complete_context flag or the
 * echoed source. State builds up within a repository, so the order of writes, commits and ref
 * updates decides the expected text.
 */
#include "workspace/review_diff.hpp"

#include <gtest/gtest.h>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/snapshots.hpp"
#include "workspace/operations.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
namespace kind = protocol::review_diff_source;
using protocol::ReviewDiffSource;
using test_support::GitRepo;
using test_support::TempDir;

// The refs written by the last-turn test and the source it asks for both use this id; a different
// id on either side would leave the refs unfound.
const Uuid kDiffSession = Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// A failure becomes "(failed) " plus its message. Numstat lines open with a count or a dash, so an
// error can't be mistaken for a diff, not even for an empty one.
std::string numstat_of(const fs::path& cwd, ReviewDiffSource source) {
  auto diff = collect_review_diff(cwd, std::move(source));
  return diff ? diff->numstat : "(failed) " + diff.error().message();
}

// One file is changed in the index and the other only in the working tree, so the names in a
// result show which two states were compared: HEAD and index for Staged, index and working tree
// for Unstaged, HEAD and working tree for Uncommitted.
TEST(ReviewDiff, EachSourcePicksItsTwoStates) {
  GitRepo repo;
  repo.write("staged.txt", "s\n");
  repo.write("unstaged.txt", "u\n");
  repo.commit_all("base");
  repo.write("staged.txt", "s\nstaged line\n");
  repo.git({"add", "staged.txt"});
  repo.write("unstaged.txt", "u\nunstaged line\n");
  struct Case {
    ReviewDiffSource source;
    std::string numstat;
  } cases[] = {
      {kind::Uncommitted{}, "1\t0\tstaged.txt\n1\t0\tunstaged.txt\n"},
      {kind::Unstaged{}, "1\t0\tunstaged.txt\n"},
      {kind::Staged{}, "1\t0\tstaged.txt\n"},
      {kind::Committed{}, ""},  // on main with nothing to compare against
      {kind::Branch{}, "1\t0\tstaged.txt\n1\t0\tunstaged.txt\n"},
  };
  // Taken before the loop to prove that collecting a diff leaves the user's index entries as they
  // were.
  const std::string index_before = repo.git({"ls-files", "--stage"});
  for (const Case& c : cases) EXPECT_EQ(numstat_of(repo.root(), c.source), c.numstat) << c.source.index();
  EXPECT_EQ(repo.git({"ls-files", "--stage"}), index_before);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "staged.txt\n");
}

// With no commit there is no HEAD to compare against, so present files count as added. Committed
// must still succeed, with empty text, instead of reporting the missing HEAD.
TEST(ReviewDiff, WithoutCommitsTheBaseIsTheEmptyTree) {
  GitRepo repo(false);
  repo.write(".gitignore", "*.log\n");
  repo.write("a.txt", "a\n");
  repo.write("debug.log", "x\n");
  repo.write("staged.txt", "s\n");
  repo.git({"add", "staged.txt"});
  // debug.log is left out by the *.log rule, while the untracked .gitignore and a.txt are counted
  // beside the staged file.
  EXPECT_EQ(numstat_of(repo.root(), kind::Uncommitted{}), "1\t0\t.gitignore\n1\t0\ta.txt\n1\t0\tstaged.txt\n");
  EXPECT_EQ(numstat_of(repo.root(), kind::Branch{}), "1\t0\t.gitignore\n1\t0\ta.txt\n1\t0\tstaged.txt\n");
  EXPECT_EQ(numstat_of(repo.root(), kind::Staged{}), "1\t0\tstaged.txt\n");
  auto committed = collect_review_diff(repo.root(), kind::Committed{});
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(committed->numstat, "");
  EXPECT_EQ(committed->patch, "");
}

// The moved file keeps its content, which rename detection would pair up into one entry; the
// expected text has one added and one deleted line instead.
TEST(ReviewDiff, MovesAreADeletionAndAnAdditionAndPathsStayUnquoted) {
  GitRepo repo;
  repo.write("old.txt", "same content\n");
  repo.commit_all("old");
  repo.git({"mv", "old.txt", "new.txt"});
  // The name holds the two UTF-8 bytes of an accented letter. Git's default quoting would print
  // them as octal escapes inside quotes, so the raw bytes in the result show that quoting is off.
  repo.write("caf\xc3\xa9.txt", "\xc3\xa9\n");
  auto diff = collect_review_diff(repo.root(), kind::Uncommitted{});
  ASSERT_TRUE(diff.has_value()) << diff.error().message();
  EXPECT_EQ(diff->numstat, "1\t0\tcaf\xc3\xa9.txt\n1\t0\tnew.txt\n0\t1\told.txt\n");
  EXPECT_NE(diff->patch.find("diff --git a/caf\xc3\xa9.txt b/caf\xc3\xa9.txt"), std::string::npos) << diff->patch;
  EXPECT_NE(diff->patch.find("deleted file mode"), std::string::npos);
  EXPECT_EQ(diff->patch.find("rename from"), std::string::npos);
  EXPECT_TRUE(diff->complete_context);
}

TEST(ReviewDiff, TheFullPatchIsKeptUpToTheLimitAndNoFurther) {
  GitRepo repo;
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
  repo.write("long.txt", lines);
  repo.commit_all("long");
  repo.write("long.txt", "first\n" + lines.substr(lines.find('\n') + 1));
  // A limit of 1 GiB is far above this patch, so its size is the exact boundary for the cases
  // below.
  auto whole = collect_review_diff(repo.root(), kind::Uncommitted{}, std::size_t(1) << 30);
  ASSERT_TRUE(whole.has_value());
  const std::size_t size = whole->patch.size();

  // The limit is inclusive: a patch of exactly size bytes is kept whole, and one byte less
  // switches to the short form.
  struct Case {
    std::size_t limit;
    bool complete;
  } cases[] = {{size, true}, {size - 1, false}};
  for (const Case& c : cases) {
    auto diff = collect_review_diff(repo.root(), kind::Uncommitted{}, c.limit);
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->complete_context, c.complete) << c.limit;
    EXPECT_EQ(diff->patch == whole->patch, c.complete);
    if (!c.complete) {
      EXPECT_EQ(diff->patch.find("line 199"), std::string::npos);  // three lines of context
    }
  }
}

// Uses the default limit. The content passes 33 MiB, so a patch with full context can't fit, while
// the edit itself is a single inserted line and the short patch stays under 4 KiB.
TEST(ReviewDiff, APatchAboveThirtyTwoMebibytesFallsBackToThreeLinesOfContext) {
  GitRepo repo;
  std::string big;
  big.reserve(34u << 20);
  while (big.size() < (33u << 20)) big += "a line of a large generated file that the review cannot carry whole\n";
  repo.write("big.txt", big);
  repo.commit_all("big");
  repo.write("big.txt", "edited\n" + big);
  auto diff = collect_review_diff(repo.root(), kind::Uncommitted{});
  ASSERT_TRUE(diff.has_value()) << diff.error().message();
  EXPECT_FALSE(diff->complete_context);
  EXPECT_LT(diff->patch.size(), 4096u);
  EXPECT_EQ(diff->numstat, "1\t0\tbig.txt\n");
}

TEST(ReviewDiff, LastTurnUsesTheBestBaseRefAndNeedsBothEnds) {
  GitRepo repo;
  // Snapshots the whole working tree after writing one file. Files from earlier calls are still
  // there, so each snapshot contains them too unless the test removes them first.
  const auto ref_to = [&](const std::string& name, const std::string& file, const std::string& text) {
    repo.write(file, text);
    ASSERT_TRUE(run_git(repo.root(), {"update-ref", name, snapshot_worktree(repo.root()).value()}).has_value());
  };
  // The middle id is random and the refs are still found, so the lookup rests on the session and
  // the turn count 2.
  const kind::LastTurn turn{kDiffSession, Uuid::new_v4(), 2};
  EXPECT_EQ(numstat_of(repo.root(), kind::LastTurn{kDiffSession, Uuid{}, 0}),
            "(failed) the first checkpoint is a baseline, not a completed turn");
  EXPECT_EQ(numstat_of(repo.root(), turn), "(failed) the turn's starting checkpoint is unavailable");
  ref_to(turn_ref(kDiffSession, 1), "previous.txt", "p\n");
  EXPECT_EQ(numstat_of(repo.root(), turn), "(failed) the turn's ending checkpoint is unavailable");
  ref_to(turn_ref(kDiffSession, 2), "end.txt", "e\n");
  EXPECT_EQ(numstat_of(repo.root(), turn), "1\t0\tend.txt\n");
  fs::remove(repo.root() / "previous.txt");
  // The start ref of turn 2 now wins over the ref of turn 1. Its snapshot lacks previous.txt and
  // has start.txt, so against the unchanged end one is added and the other deleted.
  ref_to(turn_start_ref(kDiffSession, 2), "start.txt", "s\n");
  EXPECT_EQ(numstat_of(repo.root(), turn), "1\t0\tprevious.txt\n0\t1\tstart.txt\n");
  fs::remove(repo.root() / "start.txt");
  // The diff ref takes precedence over the start ref. Its snapshot has neither previous.txt nor
  // start.txt, which leaves only the addition of previous.txt.
  ref_to(turn_diff_ref(kDiffSession, 2), "end.txt", "e\n");
  EXPECT_EQ(numstat_of(repo.root(), turn), "1\t0\tprevious.txt\n");
}

// Each arrangement puts HEAD one commit ahead of the branch it is compared with, so exactly that
// commit's file is expected.
TEST(ReviewDiff, TheBranchStartsAtTheMergeBaseWithTheDefaultBranch) {
  struct Case {
    const char* name;
    std::function<void(GitRepo&)> arrange;
    std::string committed;
  } cases[] = {
      {"on main with a local master", [](GitRepo& r) {
         r.git({"branch", "master"});
         r.write("m.txt", "m\n");
         r.commit_all("on main");
       }, "1\t0\tm.txt\n"},
      {"on feature with main", [](GitRepo& r) {
         r.git({"checkout", "-q", "-b", "feature"});
         r.write("f.txt", "f\n");
         r.commit_all("feature");
       }, "1\t0\tf.txt\n"},
      {"detached with main", [](GitRepo& r) {
         r.write("d.txt", "d\n");
         r.commit_all("d");
         r.git({"checkout", "-q", "--detach"});
         // Moving main back works only because HEAD was detached first; Git refuses to
         // force-update the branch that is checked out.
         r.git({"branch", "-f", "main", "HEAD~1"});
       }, "1\t0\td.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    c.arrange(repo);
    EXPECT_EQ(numstat_of(repo.root(), kind::Committed{}), c.committed);
  }
}

TEST(ReviewDiff, FailuresCarryTheirCauses) {
  TempDir outside{"orvo-plain"};
  EXPECT_EQ(numstat_of(outside.path(), kind::Uncommitted{}), "(failed) the workspace is not a Git repository");

  GitRepo unrelated;
  // An orphan branch shares no commit with main, so no merge base exists and Git's exit code 1 has
  // to reach the caller.
  unrelated.git({"checkout", "-q", "--orphan", "other"});
  unrelated.write("o.txt", "o\n");
  unrelated.commit_all("unrelated root");
  for (ReviewDiffSource source : {ReviewDiffSource(kind::Committed{}), ReviewDiffSource(kind::Branch{})}) {
    const std::string result = numstat_of(unrelated.root(), source);
    EXPECT_TRUE(result.starts_with("(failed) git exited with exit code: 1")) << result;
  }

  GitRepo conflicted;
  conflicted.git({"checkout", "-q", "-b", "side"});
  conflicted.write("README.md", "side\n");
  conflicted.commit_all("side");
  conflicted.git({"checkout", "-q", "main"});
  conflicted.write("README.md", "main\n");
  conflicted.commit_all("main");
  (void)run_git(conflicted.root(), {"merge", "-q", "side"});
  // Both branches changed README.md, so the merge stops and leaves it unmerged in the index. The
  // error must name that path so the user knows what to resolve.
  const std::string unstaged = numstat_of(conflicted.root(), kind::Unstaged{});
  EXPECT_TRUE(unstaged.starts_with("(failed) ")) << unstaged;
  EXPECT_NE(unstaged.find("README.md"), std::string::npos) << unstaged;
}

TEST(ReviewDiff, ASubfolderSeesOnlyItsOwnPaths) {
  GitRepo repo;
  repo.write("sub/in.txt", "1\n");
  repo.commit_all("sub");
  repo.write("sub/in.txt", "2\n");
  repo.write("out.txt", "o\n");
  // Goes through the operation dispatcher, started in sub. Paths still count from the repository
  // root, and the untracked out.txt above the folder is left out.
  auto answer = run_workspace_operation(op::CollectReviewDiff{repo.root() / "sub", kind::Uncommitted{}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const auto& diff = std::get<protocol::workspace_result::CollectedReviewDiff>(*answer).data;
  EXPECT_EQ(diff.numstat, "1\t1\tsub/in.txt\n");
  EXPECT_EQ(diff.patch.find("out.txt"), std::string::npos);
  EXPECT_EQ(diff.source, ReviewDiffSource(kind::Uncommitted{}));
}

}  // namespace
}  // namespace orvo::workspace
