/*
 * Checks how finishing a turn records a checkpoint and which commit its changes are measured from.
 * A test usually captures the turn start, changes the repository as an agent would, captures the
 * checkpoint and then reads the diff base from its ref. The start must be captured before the
 * changes, since the base is worked out by comparing the two moments. The last test covers the
 * numstat parser alone, without a repository.
 */
#include "workspace/turn_capture.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/snapshots.hpp"
#include "workspace/operations.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
using protocol::CheckpointFile;
using protocol::CheckpointStatus;
using test_support::GitRepo;
using test_support::trimmed;
using test_support::TempDir;

// Start, turn and diff refs are all named from this id, so the helpers below find each other's
// refs.
const Uuid kCaptureSession = Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// Makes created_at predictable; it is expected as whole seconds since the epoch.
const SystemClock kFixedClock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

// Keeps a reference, so the repository must outlive it. The methods are const but still write refs
// into that repository.
struct Turn {
  GitRepo& repo;
  std::string id(const std::string& rev) const { return trimmed(repo.git({"rev-parse", rev})); }
  // Works on turn 1 only, as base does, and gives back the id called S in the table below.
  std::string start() const {
    EXPECT_TRUE(capture_turn_start(repo.root(), kCaptureSession, 1).has_value());
    return id(turn_start_ref(kCaptureSession, 1));
  }
  Result<protocol::Checkpoint> capture(std::uint64_t turn = 1) const {
    return capture_turn_checkpoint(repo.root(), kCaptureSession, turn, kFixedClock);
  }
  // Empty when the turn's diff ref was not written, which some tests expect.
  std::optional<std::string> base() const { return resolve_git_commit(repo.root(), turn_diff_ref(kCaptureSession, 1)); }
};

// The base stays at the start snapshot as long as the work continues the line of history seen at
// the start. When HEAD ends on a different commit that already existed then, that commit becomes
// the base, so older work is not counted as the turn's.
TEST(TurnCapture, TheDiffBaseFollowsTheLineOfHistory) {
  struct Case {
    const char* name;
    bool with_commit;
    std::function<void(GitRepo&)> before;  // the state at turn start
    std::function<void(GitRepo&)> during;  // what the agent does
    // The expected base given S and the repository.
    std::function<std::string(GitRepo&, const std::string& s)> expected;
  } cases[] = {
      {"same branch with a new commit", true, [](GitRepo&) {},
       [](GitRepo& r) {
         // A commit made on the same branch is the turn's own work, so moving the tip must not
         // move the base.
         r.write("a.txt", "a\n");
         r.commit_all("agent");
       },
       [](GitRepo&, const std::string& s) { return s; }},
      {"detached at the same commit", true, [](GitRepo& r) { r.git({"checkout", "-q", "--detach"}); },
       [](GitRepo& r) { r.write("a.txt", "a\n"); }, [](GitRepo&, const std::string& s) { return s; }},
      {"unborn branch, first commit made", false, [](GitRepo& r) { r.write("x.txt", "x\n"); },
       [](GitRepo& r) { r.commit_all("first"); }, [](GitRepo&, const std::string& s) { return s; }},
      {"switched to a branch at the same tip", true, [](GitRepo& r) { r.git({"branch", "d"}); },
       [](GitRepo& r) { r.git({"checkout", "-q", "d"}); }, [](GitRepo&, const std::string& s) { return s; }},
      {"switched to a branch with another tip, clean start", true,
       [](GitRepo& r) {
         // d gets its own commit before the turn and main is checked out again. The turn only
         // switches branches, so d.txt must not appear as its change.
         r.git({"checkout", "-q", "-b", "d"});
         r.write("d.txt", "d\n");
         r.commit_all("d");
         r.git({"checkout", "-q", "main"});
       },
       [](GitRepo& r) { r.git({"checkout", "-q", "d"}); },
       [](GitRepo& r, const std::string&) { return trimmed(r.git({"rev-parse", "d"})); }},
      {"a new branch with new commits", true, [](GitRepo&) {},
       [](GitRepo& r) {
         // feature did not exist at the start and its commit came during the turn, so the base
         // remains S and f.txt counts.
         r.git({"checkout", "-q", "-b", "feature"});
         r.write("f.txt", "f\n");
         r.commit_all("feature");
       },
       [](GitRepo&, const std::string& s) { return s; }},
      {"a new branch without commits", true, [](GitRepo&) {},
       [](GitRepo& r) { r.git({"checkout", "-q", "-b", "feature"}); },
       [](GitRepo&, const std::string& s) { return s; }},
      {"detached after a reset to an older commit", true,
       [](GitRepo& r) {
         // Gives main a second commit, so that the turn can step back to HEAD~1, a commit older
         // than the one it started from.
         r.write("second.txt", "2\n");
         r.commit_all("second");
       },
       [](GitRepo& r) { r.git({"checkout", "-q", "--detach", "HEAD~1"}); },
       [](GitRepo& r, const std::string&) { return trimmed(r.git({"rev-parse", "HEAD"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo(c.with_commit);
    Turn turn{repo};
    c.before(repo);
    // Must come after before() and ahead of during(), or the snapshot would describe the wrong
    // moment.
    const std::string s = turn.start();
    c.during(repo);
    auto checkpoint = turn.capture();
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    // The expected id is computed only now because some rows look up HEAD or d as the turn left
    // them.
    EXPECT_EQ(turn.base(), c.expected(repo, s));
    EXPECT_EQ(checkpoint->status, CheckpointStatus::ready);
    EXPECT_EQ(checkpoint->git_ref, turn_ref(kCaptureSession, 1));
    EXPECT_EQ(checkpoint->created_at, 1700000000u);
  }
}

TEST(TurnCapture, ANewRootCommitIsMeasuredFromTheEmptyTree) {
  for (bool with_commit : {true, false}) {
    GitRepo repo(with_commit);
    Turn turn{repo};
    turn.start();
    // The orphan branch starts without history, so its first commit shares nothing with the start
    // and there is no older commit to measure from.
    repo.git({"checkout", "-q", "--orphan", "fresh"});
    repo.write("root.txt", "one\ntwo\n");
    repo.commit_all("root");
    auto checkpoint = turn.capture();
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    const std::string base = turn.base().value_or("(none)");
    // The base is a commit of the empty tree without parents, so it can be held by a ref like the
    // other bases.
    EXPECT_EQ(repo.git({"log", "-1", "--format=%T|%P|%s", base}),
              std::string(kEmptyTreeId) + "||Orvo empty turn diff base\n");
    // A lower bound suits both rounds: with a first commit, README.md stays staged across the
    // orphan checkout and is listed too.
    EXPECT_GE(checkpoint->files.size(), 1u);
  }
}

TEST(TurnCapture, UncommittedStartChangesAreReplayedOntoTheNewBranch) {
  GitRepo repo;
  Turn turn{repo};
  // Nine lines keep the edits apart: d changes the last and the start changes the first, so both
  // apply without a conflict.
  repo.write("shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  repo.commit_all("shared");
  repo.git({"checkout", "-q", "-b", "d"});
  repo.write("shared.txt", "1\n2\n3\n4\n5\n6\n7\n8\nd-edit\n");
  repo.write("d.txt", "d\n");
  repo.commit_all("d");
  repo.git({"checkout", "-q", "main"});
  // Uncommitted at turn start: one edit apart from d's, and a new file.
  repo.write("shared.txt", "start-edit\n2\n3\n4\n5\n6\n7\n8\n9\n");
  repo.write("new.txt", "new\n");
  turn.start();
  // Clears the edited and the untracked file, which would otherwise block the checkout of d or
  // carry over to it. The replay must therefore take them from the start snapshot.
  repo.git({"stash", "-q", "-u"});
  repo.git({"checkout", "-q", "d"});
  ASSERT_TRUE(turn.capture().has_value());

  const std::string base = turn.base().value_or("(none)");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%P|%s", base}), "|Orvo turn diff base\n");
  // The base is d's version with the start's edit on top, so neither the first nor the ninth line
  // counts as changed by the turn.
  EXPECT_EQ(repo.git({"show", base + ":shared.txt"}), "start-edit\n2\n3\n4\n5\n6\n7\n8\nd-edit\n");
  EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", base}), "README.md\nd.txt\nnew.txt\nshared.txt\n");
}

// Both sides change the only line of README.md, so the replay can't merge them. The turn's ref is
// already written by then and stays, while the diff ref is never set.
TEST(TurnCapture, AConflictWhileReplayingFailsWithGitsExit) {
  GitRepo repo;
  Turn turn{repo};
  repo.git({"checkout", "-q", "-b", "d"});
  repo.write("README.md", "d's line\n");
  repo.commit_all("d");
  repo.git({"checkout", "-q", "main"});
  repo.write("README.md", "start's line\n");
  turn.start();
  repo.git({"stash", "-q"});
  repo.git({"checkout", "-q", "d"});
  auto checkpoint = turn.capture();
  ASSERT_FALSE(checkpoint.has_value());
  EXPECT_EQ(checkpoint.error().message(), "git exited with exit code: 1");
  EXPECT_TRUE(resolve_git_commit(repo.root(), turn_ref(kCaptureSession, 1)).has_value());
  EXPECT_FALSE(turn.base().has_value());
}

TEST(TurnCapture, FilesAndTotalsOfASameBranchTurn) {
  GitRepo repo;
  Turn turn{repo};
  repo.write("sub/keep.txt", "1\n2\n3\n");
  repo.write("gone.txt", "bye\n");
  repo.commit_all("base");
  turn.start();
  repo.write("sub/keep.txt", "1\nchanged\n3\nadded\n");
  // The length is given explicitly because the data begins with a zero byte, which would end a
  // plain C string. The same byte makes Git treat the file as binary.
  repo.write("sub/bin.dat", std::string("\0\1\2", 3));
  fs::remove(repo.root() / "gone.txt");
  repo.write("outside.txt", "x\n");
  auto checkpoint = turn.capture();
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  // In keep.txt "2" is replaced and "added" is appended, giving 2 and 1. Binary files have no line
  // counts and are listed with zeros.
  EXPECT_EQ(checkpoint->files, (std::vector<CheckpointFile>{
                                   {"gone.txt", 0, 1}, {"outside.txt", 1, 0}, {"sub/bin.dat", 0, 0},
                                   {"sub/keep.txt", 2, 1}}));
  // The totals are sums over the files: 0+1+0+2 added and 1+0+0+1 deleted.
  EXPECT_EQ(checkpoint->additions, 3u);
  EXPECT_EQ(checkpoint->deletions, 2u);

  // From a subfolder only what lies below it counts.
  auto inner = capture_turn_checkpoint(repo.root() / "sub", kCaptureSession, 1, kFixedClock);
  ASSERT_TRUE(inner.has_value());
  // The paths still count from the repository root, not from sub.
  EXPECT_EQ(inner->files, (std::vector<CheckpointFile>{{"sub/bin.dat", 0, 0}, {"sub/keep.txt", 2, 1}}));
}

TEST(TurnCapture, TurnZeroFallbackAndUnavailable) {
  GitRepo repo;
  // Turn 0: the ref, no files, no diff ref.
  auto baseline = capture_turn_checkpoint(repo.root(), kCaptureSession, 0, kFixedClock);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_TRUE(baseline->files.empty());
  EXPECT_FALSE(resolve_git_commit(repo.root(), turn_diff_ref(kCaptureSession, 0)).has_value());

  // No turn start: measured against the previous turn, no diff ref written.
  repo.write("README.md", "edited\n");
  auto fallback = capture_turn_checkpoint(repo.root(), kCaptureSession, 1, kFixedClock);
  ASSERT_TRUE(fallback.has_value());
  // The baseline captured above left the ref of turn 0, which serves as the base here; one line
  // was replaced, hence 1 and 1.
  EXPECT_EQ(fallback->files, (std::vector<CheckpointFile>{{"README.md", 1, 1}}));
  EXPECT_FALSE(resolve_git_commit(repo.root(), turn_diff_ref(kCaptureSession, 1)).has_value());

  // Neither: ready without files.
  auto alone = capture_turn_checkpoint(repo.root(), kCaptureSession, 7, kFixedClock);
  // No ref of turn 6 exists, so there is nothing to compare with, and that is not treated as an
  // error.
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->status, CheckpointStatus::ready);
  EXPECT_TRUE(alone->files.empty());

  TempDir outside{"orvo-plain"};
  // Outside a repository the command still succeeds. The lack of a checkpoint is carried in its
  // status, and the ref name and turn count are filled in as usual.
  auto unavailable = run_workspace_command(op::CaptureTurn{outside.path(), kCaptureSession, 3}, {});
  ASSERT_TRUE(unavailable.has_value());
  const auto& checkpoint = std::get<protocol::workspace_result::CapturedCheckpoint>(*unavailable).checkpoint;
  EXPECT_EQ(checkpoint.status, CheckpointStatus::unavailable);
  EXPECT_EQ(checkpoint.git_ref, turn_ref(kCaptureSession, 3));
  EXPECT_EQ(checkpoint.turn_count, 3u);
}

// The first message has no trailer; the second has one with text after the JSON, which makes it
// invalid rather than absent. The two cases carry different errors.
TEST(TurnCapture, ATurnStartWithoutAUsableTrailerFailsAfterTheTurnRefMoved) {
  struct Case {
    std::string message;
    std::string error;
  } cases[] = {
      {"hand made", "turn starting checkpoint metadata is unavailable"},
      {"x\n\nOrvo-Turn-Start: {\"head\":null,\"branch\":null,\"refs\":{}} extra",
       "invalid turn starting checkpoint metadata"},
  };
  for (const Case& c : cases) {
    GitRepo repo;
    // Builds the start commit by hand, since the normal capture would add a valid trailer.
    const std::string commit = trimmed(repo.git({"commit-tree", "HEAD^{tree}", "-m", c.message}));
    repo.git({"update-ref", turn_start_ref(kCaptureSession, 1), commit});
    auto checkpoint = capture_turn_checkpoint(repo.root(), kCaptureSession, 1, kFixedClock);
    ASSERT_FALSE(checkpoint.has_value());
    EXPECT_EQ(checkpoint.error().message(), c.error);
    // The turn's ref is written before the metadata is read, so it exists in spite of the error.
    EXPECT_TRUE(resolve_git_commit(repo.root(), turn_ref(kCaptureSession, 1)).has_value());
  }
}

// Lines are split at the first two tabs, so further tabs belong to the path, and a trailing
// carriage return is dropped. A count that is no number, such as a dash, or that is too large for
// 64 bits becomes 0 and the file is kept. Lines with fewer than three fields, such as "7" or
// "8\t9", and blank lines are skipped.
TEST(Numstat, LinesBecomeFiles) {
  EXPECT_EQ(read_numstat("1\t2\ta.txt\n-\t-\tbin.dat\r\n+5\t0\told => new\n3\t4\twith\ttab\n7\n8\t9\n\n   \n"
                         "x\t1\tbad-count\n99999999999999999999\t1\thuge\n\t\tempty-counts"),
            (std::vector<CheckpointFile>{{"a.txt", 1, 2},
                                         {"bin.dat", 0, 0},
                                         {"old => new", 5, 0},
                                         {"with\ttab", 3, 4},
                                         {"bad-count", 0, 1},
                                         {"huge", 0, 1},
                                         {"empty-counts", 0, 0}}));
}

}  // namespace
}  // namespace orvo::workspace
