/*
 * Checks the worktree snapshots and turn-start captures that are stored as Git commits beside the
 * user's own work. The table test records the user's state, takes a snapshot and compares
 * afterwards, so a snapshot that touched the index, HEAD or main would fail. The TurnStart fixture
 * runs the capture operation, resolves the ref it wrote and reads the metadata back from the
 * commit message. Its tests share one repository per test case, so loops over several rows must
 * clear the session's refs first.
 */
#include "workspace/snapshots.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/operations.hpp"
#include "protocol/checkpoint.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
using test_support::GitRepo;
using test_support::trimmed;
using test_support::read_text;
using test_support::TempDir;

// Names the refs of the turn-start tests; capture and the later lookups must use the same id.
const Uuid kSnapshotSession = Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();

// What a snapshot must never change, taken before and compared after.
struct UserState {
  // The index is compared as raw file bytes, so even a rewrite that leaves the same status would
  // show.
  std::string status, index, head, branch;
  bool operator==(const UserState&) const = default;
};

// Status runs first because Git may refresh the index file while computing it; the bytes are read
// only after that, in the same order before and after the snapshot.
UserState user_state(const GitRepo& repo) {
  UserState state;
  state.status = repo.git({"status", "--porcelain=v2", "--branch", "--untracked-files=all"});
  const fs::path index = repo.root() / ".git" / "index";
  // A repository where nothing was ever added has no index file, and the placeholder makes
  // creating one count as a change.
  state.index = fs::exists(index) ? read_text(index) : "(none)";
  state.head = read_text(repo.root() / ".git" / "HEAD");
  auto branch = run_git(repo.root(), {"rev-parse", "--verify", "-q", "refs/heads/main"});
  state.branch = branch ? branch->stdout_bytes : "";
  return state;
}

// Looks at the direct entries of .git only. The tests expect an empty list after success and after
// failure alike, so temporary indexes must be removed on both paths.
std::vector<std::string> leftover_indexes(const GitRepo& repo) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo.root() / ".git")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kTemporaryIndexPrefix)) names.push_back(name);
  }
  return names;
}

std::string file_at(const GitRepo& repo, const std::string& commit, const std::string& path) {
  return repo.git({"show", commit + ":" + path});
}

TEST(Snapshots, EveryShapeOfWorkingTreeIsRecordedAndNothingOfTheUsersMoves) {
  struct Case {
    const char* name;
    bool with_commit;
    std::function<void(GitRepo&)> prepare;
    // Joined to the repository root; an empty string means the root itself.
    const char* subfolder;
    bool fails;
    std::function<void(GitRepo&, const std::string&)> check;
  } cases[] = {
      {"unborn", false,
       [](GitRepo& repo) {
         repo.write(".gitignore", "*.log\n");
         repo.write("a.txt", "a\n");
         repo.write("debug.log", "ignored\n");
         repo.git({"add", "a.txt"});  // staged in the user's index only
       },
       "", false,
       [](GitRepo& repo, const std::string& commit) {
         // This prints the commit followed by its parents, so the id alone on the line means a
         // snapshot has no parent.
         EXPECT_EQ(repo.git({"rev-list", "--parents", "-n1", commit}), commit + "\n");
         // The tree holds the untracked .gitignore as well as the staged a.txt, but not the
         // ignored debug.log.
         EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", commit}), ".gitignore\na.txt\n");
       }},
      {"edits, deletions, ignored and tracked-ignored files", true,
       [](GitRepo& repo) {
         // Committed before the *.log rule exists, so it stays tracked and its later edit must be
         // recorded, while new.log, which was never tracked, must stay out.
         repo.write("tracked.log", "kept although ignored\n");
         repo.write("gone.txt", "x\n");
         repo.commit_all("more");
         repo.write(".gitignore", "*.log\n");
         repo.write("README.md", "edited\n");
         repo.write("tracked.log", "edited log\n");
         repo.write("new.log", "ignored\n");
         repo.write("new.txt", "new\n");
         fs::remove(repo.root() / "gone.txt");
         // Staging makes the index differ from HEAD, so a snapshot that reset or reused the user's
         // index would be noticed.
         repo.git({"add", "README.md"});
       },
       "", false,
       [](GitRepo& repo, const std::string& commit) {
         EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", commit}), ".gitignore\nREADME.md\nnew.txt\ntracked.log\n");
         EXPECT_EQ(file_at(repo, commit, "README.md"), "edited\n");
         EXPECT_EQ(file_at(repo, commit, "tracked.log"), "edited log\n");
         // Author and committer are a fixed identity, not the user's, and the empty field between
         // the bars shows that there is no parent even though HEAD has a commit.
         EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>|%cn <%ce>|%P|%s", commit}),
                   "Orvo <orvo@checkpoints.invalid>|Orvo <orvo@checkpoints.invalid>||Orvo worktree snapshot\n");
       }},
      {"from a subfolder", true,
       [](GitRepo& repo) {
         repo.write("sub/inner.txt", "inner\n");
         repo.commit_all("sub");
         repo.write("README.md", "edited outside the subfolder\n");
         repo.write("sub/inner.txt", "edited inside\n");
       },
       "sub", false,
       [](GitRepo& repo, const std::string& commit) {
         // Only paths below the starting folder are taken from the working tree; the edited
         // README.md outside it keeps its committed content.
         EXPECT_EQ(file_at(repo, commit, "README.md"), "hello\n");
         EXPECT_EQ(file_at(repo, commit, "sub/inner.txt"), "edited inside\n");
       }},
      {"a required clean filter that fails", true,
       [](GitRepo& repo) {
         // The filter command "false" exits with an error, and marking the filter required turns
         // that into a failed add instead of storing the content unfiltered.
         repo.git({"config", "filter.broken.clean", "false"});
         repo.git({"config", "filter.broken.required", "true"});
         repo.write(".gitattributes", "*.bin filter=broken\n");
         repo.write("data.bin", "payload\n");
       },
       "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo(c.with_commit);
    c.prepare(repo);
    // Taken after prepare, so the staged and unstaged changes made there belong to the state that
    // must survive.
    const UserState before = user_state(repo);
    auto commit = snapshot_worktree(repo.root() / c.subfolder);
    EXPECT_EQ(commit.has_value(), !c.fails) << (commit ? *commit : commit.error().message());
    if (commit && c.check) c.check(repo, *commit);
    EXPECT_EQ(user_state(repo), before);
    // Also reached by the failing row, where the snapshot stopped halfway through adding files.
    EXPECT_EQ(leftover_indexes(repo), std::vector<std::string>{});
  }
}

TEST(Snapshots, OutsideARepositoryTheyFail) {
  TempDir outside{"orvo-plain"};
  EXPECT_EQ(snapshot_worktree(outside.path()).error().message(), "worktree snapshots require a Git repository");
  EXPECT_EQ(snapshot_worktree_commit(outside.path(), std::nullopt, "m", {}).error().message(),
            "worktree snapshots require a Git repository");
}

TEST(Snapshots, CommitTreeSnapshotCommitsTheGivenTree) {
  GitRepo repo;
  // This is Git's well-known id for the empty tree, usable even though no commit in the repository
  // has it.
  auto commit = commit_tree_snapshot(repo.root(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "Orvo empty turn diff base");
  ASSERT_TRUE(commit.has_value()) << commit.error().message();
  EXPECT_EQ(repo.git({"log", "-1", "--format=%T|%P|%s", *commit}),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904||Orvo empty turn diff base\n");
  EXPECT_EQ(leftover_indexes(repo), std::vector<std::string>{});
}

// The tab-separated fields are ref name, object type and id, then type and id of the tag's target.
// A commit gives its own id and a tag gives its target's, so the v1 line yields c2 and not t1. A
// tag of a tree, a blob, a missing name or a missing id yields nothing, and spaces around the line
// are dropped.
TEST(RefCommitLine, CommitsAndTagsOfCommitsOnly) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string line;
    std::optional<Pair> expected;
  } cases[] = {
      {"refs/heads/main\tcommit\tc1\t\t", Pair{"refs/heads/main", "c1"}},
      {"refs/tags/v1\ttag\tt1\tcommit\tc2", Pair{"refs/tags/v1", "c2"}},
      {"refs/tags/tree\ttag\tt2\ttree\tr1", std::nullopt},
      {"refs/tags/blob\tblob\tb1\t\t", std::nullopt},
      {"refs/heads/x\tcommit", std::nullopt},
      {"\tcommit\tc1", std::nullopt},
      {"refs/heads/x\tcommit\t", std::nullopt},
      {"  refs/heads/y\tcommit\tc3  ", Pair{"refs/heads/y", "c3"}},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ref_commit_line(c.line), c.expected) << c.line;
}

class TurnStart : public ::testing::Test {
 protected:
  GitRepo repo;
  // Members are initialized in declaration order, so repo must stay above this one, whose
  // initializer runs Git in it.
  std::string head = trimmed(repo.git({"rev-parse", "HEAD"}));

  // Falls back to empty metadata after a failed read, so a test goes on to its other checks
  // instead of using a missing value.
  protocol::TurnStartMetadata metadata_of(const std::string& commit) const {
    auto metadata = protocol::read_turn_start_metadata(repo.git({"log", "-1", "--format=%B", commit}));
    EXPECT_TRUE(metadata.has_value()) << metadata.error().message();
    return metadata.value_or(protocol::TurnStartMetadata{});
  }
  // Returns the commit the turn's start ref points to, or "(none)", which can't equal a commit id.
  std::string capture(std::uint64_t turn) const {
    auto answer = run_workspace_operation(op::CaptureTurnStart{repo.root(), kSnapshotSession, turn});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return resolve_git_commit(repo.root(), turn_start_ref(kSnapshotSession, turn)).value_or("(none)");
  }
};

TEST_F(TurnStart, RecordsHeadBranchAndPeeledTipsAsMetadataAndParents) {
  repo.git({"tag", "-a", "-m", "annotated", "v1"});
  const std::string tree = trimmed(repo.git({"rev-parse", "HEAD^{tree}"}));
  // A tag that leads to a tree has no commit to keep reachable, so it is missing from the refs
  // expected below.
  repo.git({"tag", "-a", "-m", "of a tree", "tree-tag", tree});
  repo.write("other.txt", "o\n");
  repo.commit_all("remote side");
  const std::string remote = trimmed(repo.git({"rev-parse", "HEAD"}));
  // Stands in for a fetched branch without needing a remote. The reset that follows moves main
  // back, so this commit is then held only by the remote ref.
  repo.git({"update-ref", "refs/remotes/origin/main", remote});
  repo.git({"reset", "-q", "--hard", head});
  repo.write("README.md", "work in progress\n");

  const std::string commit = capture(1);
  const protocol::TurnStartMetadata metadata = metadata_of(commit);
  EXPECT_EQ(metadata.head, head);
  EXPECT_EQ(metadata.branch, "refs/heads/main");
  EXPECT_EQ(metadata.refs, (std::map<std::string, std::string>{
                               {"refs/heads/main", head}, {"refs/remotes/origin/main", remote}, {"refs/tags/v1", head}}));
  // HEAD, main and v1 lead to the same commit, which is a parent only once; the remote tip follows
  // it.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%P", commit}), head + " " + remote + "\n");
  EXPECT_EQ(file_at(repo, commit, "README.md"), "work in progress\n");
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", commit}), "Orvo turn start snapshot\n");
}

TEST_F(TurnStart, DetachedAndUnbornHeads) {
  repo.git({"checkout", "-q", "--detach"});
  const protocol::TurnStartMetadata detached = metadata_of(capture(1));
  EXPECT_EQ(detached.head, head);
  EXPECT_EQ(detached.branch, std::nullopt);

  // The fixture's repository already has a commit, so an unborn HEAD needs its own. There the
  // branch name is known but the head id is not.
  GitRepo unborn(false);
  unborn.write("x", "x\n");
  ASSERT_TRUE(capture_turn_start(unborn.root(), kSnapshotSession, 1).has_value());
  const std::string commit = resolve_git_commit(unborn.root(), turn_start_ref(kSnapshotSession, 1)).value_or("");
  auto metadata = protocol::read_turn_start_metadata(unborn.git({"log", "-1", "--format=%B", commit}));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->head, std::nullopt);
  EXPECT_EQ(metadata->branch, "refs/heads/main");
  EXPECT_TRUE(metadata->refs.empty());
  EXPECT_EQ(unborn.git({"log", "-1", "--format=%P", commit}), "\n");
}

// The previous turn is one lower but never below zero: turn 5 fills in turn 4, while turns 1 and 0
// both use turn 0.
TEST_F(TurnStart, WritesThePreviousTurnRefOnlyWhenItIsMissing) {
  struct Case {
    std::uint64_t turn;
    bool previous_present;
    std::uint64_t previous;
  } cases[] = {{1, false, 0}, {1, true, 0}, {0, false, 0}, {5, false, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    // The rows share one repository, and a ref left by the row before would count as already
    // present.
    ASSERT_TRUE(delete_session_refs(repo.root(), kSnapshotSession).has_value());
    // head serves as a marker: it differs from the new start commit, so the last check can tell a
    // kept ref from an overwritten one.
    if (c.previous_present) repo.git({"update-ref", turn_ref(kSnapshotSession, c.previous), head});
    const std::string start = capture(c.turn);
    EXPECT_NE(start, head);
    EXPECT_EQ(resolve_git_commit(repo.root(), turn_ref(kSnapshotSession, c.previous)), c.previous_present ? head : start);
  }
}

TEST(TurnStartOutside, ARepositoryIsNeeded) {
  TempDir outside{"orvo-plain"};
  // Outside a repository the operation answers with a plain acknowledgement and not an error, and
  // it leaves the directory empty.
  auto answer = run_workspace_operation(op::CaptureTurnStart{outside.path(), kSnapshotSession, 1});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<protocol::workspace_result::Ack>(*answer));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside.path()), {}), std::vector<fs::path>{});
}

TEST_F(TurnStart, ManyTipsStayReachableWithBoundedParents) {
  // 1500 tags on distinct commits, made in one fast-import run.
  std::string script;
  for (int n = 0; n < 1500; ++n) {
    // The message differs for each commit because parent, tree, author and time are the same;
    // equal messages would give equal ids and collapse the tags onto one commit.
    const std::string message = "c" + std::to_string(n);
    // The data line must state the exact byte length of the message, for example 3 for "c12", or
    // the import would misread the rest of the stream.
    script += "commit refs/tags/t" + std::to_string(n) + "\ncommitter T <t@example.invalid> 0 +0000\ndata " +
              std::to_string(message.size()) + "\n" + message + "\nfrom " + head + "\n\n";
  }
  auto imported = run_direct_git(direct_git_command(repo.root(), {"fast-import", "--quiet"}), script);
  ASSERT_TRUE(imported.has_value() && imported->success()) << (imported ? imported->stderr_bytes : "");
  const std::string commit = capture(1);
  const std::string parents = trimmed(repo.git({"log", "-1", "--format=%P", commit}));
  // Parents are separated by single spaces, so spaces plus one is their number. There are 1501
  // distinct tips, so 1000 is a cap and not the full count.
  EXPECT_EQ(std::count(parents.begin(), parents.end(), ' ') + 1, 1000);
  // Lists tags that can't be reached from the commit. None may be left, so the tips beyond the
  // direct parents must hang on further up. The cut keeps a failure message short.
  EXPECT_EQ(repo.git({"for-each-ref", "--no-merged", commit, "--format=%(refname)", "refs/tags"}).substr(0, 200), "");
  // The metadata is not capped: 1500 tags plus main.
  EXPECT_EQ(metadata_of(commit).refs.size(), 1501u);
}

}  // namespace
}  // namespace orvo::workspace
