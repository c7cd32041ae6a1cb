/*
 * Checks the git refs that hold a session's checkpoints: finding, listing, deleting and copying
 * them, and updating many at once. The fixture makes a repository for each test and plants refs
 * with git itself. The tests then go through run_workspace_operation or call the ref functions
 * directly, and compare what git lists afterwards. A second session's refs often stand beside the
 * first, to show that an operation keeps to its own session or to serve as a copy's target.
 */
#include "workspace/checkpoint_refs.hpp"

#include <gtest/gtest.h>

#include "workspace/operations.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
namespace res = protocol::workspace_result;
using test_support::GitRepo;
using test_support::trimmed;
using test_support::TempDir;

const Uuid kSession = Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
const Uuid kOther = Uuid::parse("11111111-2222-4333-8444-555555555555").value();

Result<protocol::WorkspaceOperationResult> run(protocol::WorkspaceOperation operation) {
  return run_workspace_operation(std::move(operation));
}

// Success reads as "(ok)", so comparing with an expected message also fails, with clear output,
// when the operation went through.
std::string error_of(const Result<protocol::WorkspaceOperationResult>& result) {
  return result ? "(ok)" : result.error().message();
}

class CheckpointRefs : public ::testing::Test {
 protected:
  GitRepo repo;
  // Must stay below `repo`: members are initialised in the order they are declared, and this one
  // runs git in that repository.
  std::string head = trimmed(repo.git({"rev-parse", "HEAD"}));

  // update-ref is used because it makes names and targets that git's branch and tag commands
  // refuse, such as a ref to a tree.
  void make_ref(const std::string& name, const std::string& target = {}) const {
    repo.git({"update-ref", name, target.empty() ? head : target});
  }
  // Every ref under refs/orvo/, one per line, sorted by git.
  std::string orvo_refs() const { return repo.git({"for-each-ref", "--format=%(refname)", "refs/orvo/"}); }
  std::vector<std::uint64_t> turn_counts(const Uuid& session) const {
    auto answer = run(op::SessionTurnRefs{repo.root(), session});
    // An ASSERT can't be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves before the result is read.
    EXPECT_TRUE(answer.has_value()) << error_of(answer);
    if (!answer) return {};
    return std::get<res::TurnRefs>(*answer).turn_counts;
  }
  bool has_ref(const std::string& name, const fs::path& cwd) const {
    auto answer = run(op::HasRef{cwd, name});
    EXPECT_TRUE(answer.has_value()) << error_of(answer);
    // A failed operation also gives false, but the check above has already failed the test by
    // then.
    return answer && std::get<res::Bool>(*answer).value;
  }
  bool has_ref(const std::string& name) const { return has_ref(name, repo.root()); }
};

TEST_F(CheckpointRefs, HasRefFindsCommitsOnlyAndTakesNamesStartingWithADash) {
  TempDir outside{"orvo-plain"};
  // `HEAD^{tree}` names the tree object of the commit, so the ref made from it exists but leads to
  // no commit.
  const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  make_ref("refs/orvo/tree-ref", tree);
  repo.git({"tag", "-a", "-m", "annotated", "v1"});
  make_ref("refs/heads/-x");  // git branch refuses the name; update-ref makes it
  struct Case {
    std::string name;
    fs::path cwd;
    bool found;
  } cases[] = {
      {"main", repo.root(), true},
      {"v1", repo.root(), true},  // an annotated tag peels to its commit
      {"-x", repo.root(), true},
      {"refs/orvo/missing", repo.root(), false},
      {"refs/orvo/tree-ref", repo.root(), false},
      {"main", outside.path(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_ref(c.name, c.cwd), c.found) << c.name;
  EXPECT_EQ(resolve_git_commit(repo.root(), "main"), head);
  EXPECT_TRUE(is_git_work_tree(repo.root()));
  EXPECT_FALSE(is_git_work_tree(outside.path()));
}

TEST_F(CheckpointRefs, TurnCountsReadOnlyWellFormedTurnNumbers) {
  const std::string prefix = session_ref_prefix(kSession);
  EXPECT_EQ(turn_counts(kSession), std::vector<std::uint64_t>{});
  // 18446744073709551615 is the largest 64-bit number and is accepted; one more overflows and is
  // skipped. "turn-+7" and "turn-07" both read as 7, and the answer lists 7 once. The start and
  // diff names go into their own maps, not into the turn counts.
  for (const char* name : {"turn-3", "turn-1", "turn-2", "turn-start-9", "turn-diff-8", "turn-", "turn-x1",
                           "turn-1x", "turn--4", "turn-18446744073709551616", "turn-start-x", "turn-diff-",
                           "other-5", "turn-+7", "turn-07", "turn-18446744073709551615"}) {
    make_ref(prefix + name);
  }
  // Turn 4 of another session must not turn up in the list below.
  make_ref(session_ref_prefix(kOther) + "turn-4");
  EXPECT_EQ(turn_counts(kSession), (std::vector<std::uint64_t>{1, 2, 3, 7, 18446744073709551615u}));

  const SessionTurnRefs refs = list_session_turn_refs(repo.root(), kSession);
  EXPECT_EQ(refs.turn_starts.size(), 1u);
  EXPECT_EQ(refs.turn_starts.at(9), head);
  // Only "turn-diff-8" counts, as "turn-diff-" has no number.
  EXPECT_EQ(refs.turn_diffs.size(), 1u);
  EXPECT_EQ(refs.turns.at(1), head);

  TempDir outside{"orvo-plain"};
  // Listing outside a repository succeeds with no turns, while a delete there reports git's error.
  auto answer = run(op::SessionTurnRefs{outside.path(), kSession});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::get<res::TurnRefs>(*answer).turn_counts.empty());
}

TEST_F(CheckpointRefs, NamesThatReadAsTheSameTurnKeepTheOneGitListsLast) {
  repo.write("second.txt", "2\n");
  repo.commit_all("second");
  const std::string second = trimmed(repo.git({"rev-parse", "HEAD"}));
  const std::string prefix = session_ref_prefix(kSession);
  make_ref(prefix + "turn-+7", head);
  // In byte order "+" comes before "7", so the plain name is listed last and its commit is the one
  // kept for turn 7.
  make_ref(prefix + "turn-7", second);  // sorts after "turn-+7"
  EXPECT_EQ(list_session_turn_refs(repo.root(), kSession).turns.at(7), second);
}

TEST_F(CheckpointRefs, ClientRefNamesOutsideTheCheckpointSpaceAreRefused) {
  make_ref("refs/orvo/keep");
  // Some names lie outside "refs/orvo/", and "refs/orvox/a" only shares its first letters. The
  // others start correctly but have no last part, or break git's own naming rules with "..", a
  // space or a ".lock" ending.
  for (const std::string name : {"refs/heads/main", "HEAD", "-x", "refs/orvo/../heads/main", "refs/orvo/a b",
                                 "refs/orvo/", "refs/orvox/a", "refs/orvo/a.lock"}) {
    EXPECT_EQ(error_of(run(op::DeleteRef{repo.root(), name})), "invalid checkpoint ref `" + name + "`");
    EXPECT_EQ(error_of(run(op::CaptureRef{repo.root(), name})), "invalid checkpoint ref `" + name + "`");
  }
  // Neither the branch nor the one valid ref may have changed after all the refused requests.
  EXPECT_EQ(trimmed(repo.git({"rev-parse", "main"})), head);
  EXPECT_EQ(orvo_refs(), "refs/orvo/keep\n");

  auto deleted = run(op::DeleteRef{repo.root(), "refs/orvo/keep"});
  ASSERT_TRUE(deleted.has_value()) << error_of(deleted);
  EXPECT_TRUE(std::holds_alternative<res::Ack>(*deleted));
  EXPECT_EQ(orvo_refs(), "");
}

TEST_F(CheckpointRefs, DeletingOutsideARepositoryReportsGit) {
  TempDir outside{"orvo-plain"};
  const std::string error = error_of(run(op::DeleteRef{outside.path(), "refs/orvo/x"}));
  EXPECT_NE(error, "(ok)");
  EXPECT_NE(error.find("not a git repository"), std::string::npos) << error;
}

TEST_F(CheckpointRefs, DeleteTurnRefsAfterRemovesOnlyTheDroppedTurns) {
  // Turns above `retained` go, up to `previous`, so {3, 5} drops 4 and 5. When `retained` is not
  // below `previous`, nothing goes. The last row spans nearly the whole 64-bit range, which could
  // not be walked number by number in reasonable time.
  struct Case {
    std::uint64_t retained, previous;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {3, 5, {0, 1, 2, 3}},
      {5, 5, {0, 1, 2, 3, 4, 5}},
      {6, 5, {0, 1, 2, 3, 4, 5}},
      {0, UINT64_MAX, {0}},
  };
  for (const Case& c : cases) {  // each row starts from turns 0..5
    for (std::uint64_t n = 0; n <= 5; ++n) {
      make_ref(turn_ref(kSession, n));
      // Turn 0 is the baseline and gets no start or diff ref, which is why the sizes below are one
      // less than the number of kept turns.
      if (n == 0) continue;
      make_ref(turn_start_ref(kSession, n));
      make_ref(turn_diff_ref(kSession, n));
    }
    // Turn 5 lies in the range that the first row drops, so a delete that ignored the session
    // would remove it.
    make_ref(turn_ref(kOther, 5));
    auto answer = run(op::DeleteTurnRefsAfter{repo.root(), kSession, c.retained, c.previous});
    ASSERT_TRUE(answer.has_value()) << error_of(answer);
    EXPECT_EQ(turn_counts(kSession), c.kept) << c.retained << ".." << c.previous;
    const SessionTurnRefs refs = list_session_turn_refs(repo.root(), kSession);
    EXPECT_EQ(refs.turn_starts.size(), c.kept.size() - 1);
    EXPECT_EQ(refs.turn_diffs.size(), c.kept.size() - 1);
    EXPECT_EQ(turn_counts(kOther), std::vector<std::uint64_t>{5});
  }
}

TEST_F(CheckpointRefs, ANoOpRangeStartsNoGitEvenOutsideARepository) {
  TempDir outside{"orvo-plain"};
  // Git fails in this folder, so success here means the range was judged empty before git was
  // needed.
  EXPECT_TRUE(run(op::DeleteTurnRefsAfter{outside.path(), kSession, 5, 5}).has_value());
  EXPECT_TRUE(run(op::DeleteTurnRefsAfter{outside.path(), kSession, 6, 5}).has_value());
}

TEST_F(CheckpointRefs, DeleteSessionRefsLeavesEverythingElse) {
  const std::string prefix = session_ref_prefix(kSession);
  // "turn-x" and "notes" lie under the session's own prefix but are no numbered turns, so they
  // must stay. The safety snapshot belongs to the session too, but lies under another prefix.
  for (const std::string& name : {turn_ref(kSession, 0), turn_ref(kSession, 1), turn_start_ref(kSession, 1),
                                  turn_diff_ref(kSession, 1), turn_ref(kOther, 1), prefix + "turn-x",
                                  prefix + "notes", safety_snapshot_ref(kSession)}) {
    make_ref(name);
  }
  auto answer = run(op::DeleteSessionRefs{repo.root(), kSession});
  ASSERT_TRUE(answer.has_value()) << error_of(answer);
  const std::string left = orvo_refs();
  // The line feed ends the name, so a longer name that begins the same way can't match.
  EXPECT_EQ(left.find(prefix + "turn-0\n"), std::string::npos);
  EXPECT_EQ(left.find(prefix + "turn-1\n"), std::string::npos);
  EXPECT_EQ(left.find(prefix + "turn-start-"), std::string::npos);
  EXPECT_EQ(left.find(prefix + "turn-diff-"), std::string::npos);
  // The snapshot is searched by the start of its name only.
  for (const std::string& kept : {turn_ref(kOther, 1), prefix + "turn-x", prefix + "notes",
                                  "refs/orvo/revert-backup-" + kSession.to_string() + "-"}) {
    EXPECT_NE(left.find(kept), std::string::npos) << kept;
  }
}

TEST_F(CheckpointRefs, CopySessionRefsCopiesTurnsUpToTheCountAndOverwritesTheTarget) {
  repo.write("second.txt", "2\n");
  repo.commit_all("second");
  // The source refs point at this second commit and the target's old ones at the first, so the
  // commit tells a copied ref from one left alone.
  const std::string second = trimmed(repo.git({"rev-parse", "HEAD"}));
  for (std::uint64_t n = 0; n <= 3; ++n) make_ref(turn_ref(kSession, n), second);
  make_ref(turn_start_ref(kSession, 0), second);  // a start for the baseline is never copied
  make_ref(turn_start_ref(kSession, 1), second);
  make_ref(turn_diff_ref(kSession, 2), second);
  make_ref(turn_start_ref(kSession, 3), second);
  // Turn 0 is within the copied range and must be overwritten; turn 9 is beyond it and must
  // survive.
  make_ref(turn_ref(kOther, 0), head);
  make_ref(turn_ref(kOther, 9), head);

  // A count of 2 copies turns 0 to 2, the start of turn 1 and the diff of turn 2. Turn 3 and its
  // start are over the limit.
  auto answer = run(op::CopySessionRefs{repo.root(), kSession, kOther, 2});
  ASSERT_TRUE(answer.has_value()) << error_of(answer);
  const SessionTurnRefs copied = list_session_turn_refs(repo.root(), kOther);
  EXPECT_EQ(copied.turns, (std::unordered_map<std::uint64_t, std::string>{
                              {0, second}, {1, second}, {2, second}, {9, head}}));
  EXPECT_EQ(copied.turn_starts, (std::unordered_map<std::uint64_t, std::string>{{1, second}}));
  EXPECT_EQ(copied.turn_diffs, (std::unordered_map<std::uint64_t, std::string>{{2, second}}));
  EXPECT_EQ(list_session_turn_refs(repo.root(), kSession).turns.size(), 4u);

  // With a count of 0 only the baseline is copied, although a start ref for turn 0 exists in the
  // source.
  const Uuid third = Uuid::new_v4();
  ASSERT_TRUE(run(op::CopySessionRefs{repo.root(), kSession, third, 0}).has_value());
  const SessionTurnRefs baseline = list_session_turn_refs(repo.root(), third);
  EXPECT_EQ(baseline.turns.size(), 1u);
  EXPECT_TRUE(baseline.turn_starts.empty());

  TempDir outside{"orvo-plain"};
  // Outside a repository there is nothing to list, so there is nothing to copy and the operation
  // succeeds.
  EXPECT_TRUE(run(op::CopySessionRefs{outside.path(), kSession, kOther, 2}).has_value());
}

TEST_F(CheckpointRefs, ARejectedBatchChangesNoRefAndReportsGit) {
  make_ref("refs/orvo/a");
  RefUpdateBatch batch;
  batch.remove("refs/orvo/a");
  // A well-formed id that names no object in the repository, so git refuses this update.
  batch.update("refs/orvo/b", "0000000000000000000000000000000000000001");
  auto applied = apply_ref_updates(repo.root(), std::move(batch));
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().message().find("refs/orvo/b"), std::string::npos) << applied.error().message();
  // The removal came first in the batch and was valid by itself, yet the ref is still there: the
  // batch applies as a whole or not at all.
  EXPECT_EQ(orvo_refs(), "refs/orvo/a\n");
}

TEST_F(CheckpointRefs, ALargeBatchGoesThroughOneRun) {
  RefUpdateBatch batch;
  // All updates are gathered first and handed over in one call, instead of one git run for each
  // ref.
  for (int n = 0; n < 5000; ++n) batch.update(turn_ref(kSession, n), head);
  ASSERT_TRUE(apply_ref_updates(repo.root(), std::move(batch)).has_value());
  EXPECT_EQ(session_turn_counts(repo.root(), kSession).size(), 5000u);
  // Deleting has to cope with the same 5000 refs, and leaves none behind.
  ASSERT_TRUE(delete_session_refs(repo.root(), kSession).has_value());
  EXPECT_EQ(orvo_refs(), "");
}

}  // namespace
}  // namespace orvo::workspace
