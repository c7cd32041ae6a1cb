/*
 * Checks how branches are listed, created and switched, and how changed lines are counted. The
 * first tests feed literal text to the parsers, with no repository involved. The rest build
 * temporary repositories with GitRepo, shape their refs and files, and compare the resulting
 * BranchInspection or the pair of added and deleted lines. Creating and switching a branch return
 * an inspection too, so those tests read the new state straight from the result.
 */
#include "workspace/git_branches.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using protocol::BranchEntry;
using protocol::BranchInspection;
using test_support::GitRepo;
using test_support::TempDir;
using test_support::write_text;

// Unwraps two layers: the Result, which fails on an error, and the optional, which is empty
// outside a repository. A problem is recorded with EXPECT and an empty BranchInspection is
// returned, so the caller's comparisons continue without dereferencing nothing.
BranchInspection inspect(const fs::path& cwd) {
  auto inspection = inspect_branches(cwd);
  EXPECT_TRUE(inspection) << inspection.error().diagnostic();
  EXPECT_TRUE(inspection && inspection->has_value());
  return inspection && *inspection ? **inspection : BranchInspection{};
}

// Joining the name and the worktree flag, as in "main *", lets one vector comparison check both
// the order and the flags.
std::vector<std::string> names(const BranchInspection& inspection) {
  std::vector<std::string> out;
  for (const auto& b : inspection.branches) out.push_back(b.name + (b.checked_out_elsewhere ? " *" : ""));
  return out;
}

TEST(NumstatTotals, SumsNumericLinesAndSkipsTheRest) {
  // A line counts only if both numbers parse, so "x\t1" adds nothing, not even its 1. Totals
  // saturate: the largest 64-bit value plus 5 stays at that value. A number too large for 64 bits
  // drops its whole line, including the single deletion beside it.
  const std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>> cases[] = {
      {"", {0, 0}},
      {"3\t1\ta.txt\n+2\t0\tb.txt\r\n", {5, 1}},
      {"-\t-\tbinary.png\n\n1\t1\tc\n", {1, 1}},
      {"x\t1\tbad\n1\ty\tbad\n1 1 no tabs\n", {0, 0}},
      {"18446744073709551615\t0\tbig\n5\t0\tmore\n", {18446744073709551615ull, 0}},
      {"99999999999999999999\t1\ttoo-big\n", {0, 0}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(numstat_totals(text), expected) << text;
}

TEST(TextLineCount, CountsLinesUnlessBinary) {
  // A last line without a newline still counts, so "a" and "a\n" both give 1. Strings containing a
  // NUL are built with an explicit length, because a plain literal would end at the first NUL.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb\nc", 3}, {"a\r\nb\r\n", 2},
      {std::string("a\0b\n", 4), 0}, {std::string(8000, 'x') + std::string("\0\n", 2), 1},  // NUL past the probe
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(text_line_count(bytes), expected) << bytes.size();
}

TEST(NextBranchEntry, ReadsNameAndWorktreeSkippingBadLines) {
  // The lengths keep the embedded NULs that separate a branch name from its worktree path. "main",
  // a NUL, "/repo" and a newline make 4 + 1 + 5 + 1 = 11 bytes.
  std::string listing = std::string("main\0/repo\n", 11) + "no-nul\n" + std::string("\0/x\n", 4) +
                        std::string("b\0/repo/./\r\n", 12) + std::string("c\0/elsewhere\n", 13) +
                        std::string("d\0\n", 3);
  // next_branch_entry moves this view past what it has read, bad lines included, so the loop ends
  // when the listing is used up.
  std::string_view rest = listing;
  std::vector<BranchEntry> got;
  while (auto entry = next_branch_entry(rest, "/repo")) got.push_back(*entry);
  // The line without a NUL and the line with an empty name give no entry. "/repo/./" with a
  // carriage return is still recognised as the current worktree, and an empty path means that the
  // branch is not checked out elsewhere.
  EXPECT_EQ(got, (std::vector<BranchEntry>{{"main", false}, {"b", false}, {"c", true}, {"d", false}}));
  EXPECT_EQ(find_branch_name(std::string("c"), got), "c");
  EXPECT_EQ(find_branch_name(std::string("C"), got), std::nullopt);
  EXPECT_EQ(find_branch_name(std::nullopt, got), std::nullopt);
}

TEST(InspectBranches, OutsideARepositoryThereIsNoSnapshot) {
  test_support::isolate_git();
  TempDir dir;
  auto inspection = inspect_branches(dir.path());
  // Being outside a repository is a success that holds an empty optional, not an error, so callers
  // have to test both layers.
  ASSERT_TRUE(inspection);
  EXPECT_FALSE(inspection->has_value());
}

TEST(InspectBranches, ARepositoryWithoutCommits) {
  GitRepo repo(false);
  repo.write("notes.txt", "one\ntwo\nthree");
  // The extra "." checks that the repository is reported as its root and not as the path that was
  // passed in.
  BranchInspection got = inspect(repo.root() / ".");
  EXPECT_EQ(got.repository, repo.root());
  EXPECT_EQ(got.current, "main");
  EXPECT_EQ(got.detached_head, std::nullopt);
  // An unborn branch has no ref yet, so the list is empty although main is reported as current.
  EXPECT_TRUE(got.branches.empty());
  EXPECT_EQ(got.default_branch, "main");
  EXPECT_EQ(got.additions, 3u);
  EXPECT_EQ(got.deletions, 0u);
}

TEST(InspectBranches, OrderWorktreesAndTheDefaultBranch) {
  GitRepo repo;
  repo.git({"branch", "b"});
  repo.git({"branch", "a"});
  repo.git({"branch", "trunk-elsewhere"});
  fs::create_directories(repo.root() / "sub");
  repo.git({"worktree", "add", "-q", "../linked", "trunk-elsewhere"});

  BranchInspection got = inspect(repo.root() / "sub");
  EXPECT_EQ(got.repository, repo.root());
  // The current branch comes first and the others follow by name. b was created before a, so
  // creation order would give a different list.
  EXPECT_EQ(names(got), (std::vector<std::string>{"main", "a", "b", "trunk-elsewhere *"}));
  EXPECT_EQ(got.default_branch, "main");

  // An origin HEAD naming a branch with no local twin leaves the current one.
  repo.git({"update-ref", "refs/remotes/origin/b2", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/b2"});
  EXPECT_EQ(inspect(repo.root()).default_branch, "main");
  repo.git({"update-ref", "refs/remotes/origin/b", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/b"});
  // The branch that origin's HEAD names becomes the default only if a local branch has the same
  // name: b2 has none, so main was kept, while b exists locally.
  EXPECT_EQ(inspect(repo.root()).default_branch, "b");

  // From the linked worktree its own branch is current and main is elsewhere.
  BranchInspection linked = inspect(repo.root().parent_path() / "linked");
  EXPECT_EQ(names(linked), (std::vector<std::string>{"trunk-elsewhere", "a", "b", "main *"}));

  // b2 exists only as a remote-tracking ref, so the answer is a successful false and not an error.
  auto exists = local_branch_exists(repo.root(), "b2");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(local_branch_exists(repo.root(), "a").value_or(false));
}

TEST(InspectBranches, DetachedHead) {
  GitRepo repo;
  const std::string head = test_support::git_ok(repo.root(), {"rev-parse", "--short", "HEAD"});
  repo.git({"switch", "-q", "--detach"});
  BranchInspection got = inspect(repo.root());
  EXPECT_EQ(got.current, std::nullopt);
  EXPECT_EQ(got.detached_head, std::string(orvo::trim_white_space(head)));
  // With neither a current branch nor an origin HEAD there is nothing to derive a default from.
  // Once origin's HEAD names main, the local main is used even though HEAD is still detached.
  EXPECT_EQ(got.default_branch, std::nullopt);
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  repo.git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  EXPECT_EQ(inspect(repo.root()).default_branch, "main");
}

TEST(WorkingTreeLineCounts, TrackedAndUntrackedWork) {
  GitRepo repo;
  repo.write("binary.dat", std::string("a\0b", 3));
  repo.commit_all("binary");
  repo.write("README.md", "bye\nmore\n");                      // +2 -1
  repo.write("binary.dat", std::string("changed\0bytes", 13));  // binary: nothing
  repo.write("three.txt", "a\nb\nc");                           // +3
  repo.write("untracked.bin", std::string("x\0y\n", 4));        // binary: nothing
  repo.write("huge.txt", std::string(9 << 20, '\n'));           // over 8 MiB: nothing
  fs::create_symlink("three.txt", repo.root() / "link");         // +1
  // Opening a FIFO for reading normally waits for a writer, so a count that opened it this way
  // would hang the test.
  ASSERT_EQ(::mkfifo((repo.root() / "fifo").c_str(), 0600), 0);  // 0, without blocking
  // The 6 is 2 from README.md, 3 from three.txt and 1 for the link. Following the link would count
  // three.txt again and give 8.
  EXPECT_EQ(working_tree_line_counts(repo.root()), (std::pair<std::uint64_t, std::uint64_t>{6, 1}));
}

TEST(WorkingTreeLineCounts, StopsAfterTheFileLimit) {
  GitRepo repo;
  // The inclusive bound makes 2049 files, one more than the limit. With one line in each file, the
  // total equals the number of files counted.
  for (int i = 0; i <= 2048; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "u/f%04d.txt", i);
    repo.write(name, "x\n");
  }
  EXPECT_EQ(working_tree_line_counts(repo.root()).first, 2048u);
}

TEST(WorkingTreeLineCounts, StopsWhenTheByteBudgetIsSpent) {
  GitRepo repo;
  // Each file is exactly 8 MiB, which is still within the size allowed for one file, and holds a
  // single line without a newline. A total of 4 means that 32 MiB were counted and the fifth file
  // was not.
  for (const char* name : {"a", "b", "c", "d", "e"}) repo.write(name, std::string(8 << 20, 'z'));
  EXPECT_EQ(working_tree_line_counts(repo.root()).first, 4u);
}

TEST(CheckoutBranch, CreateTrimsAndValidatesTheName) {
  GitRepo repo;
  auto created = create_branch(repo.root(), "  feature  ");
  ASSERT_TRUE(created) << created.error().diagnostic();
  EXPECT_EQ(created->current, "feature");
  EXPECT_EQ(names(*created), (std::vector<std::string>{"feature", "main"}));

  // The blank name is refused with a message of its own; the other two carry Git's wording.
  const std::pair<std::string, std::string> refused[] = {
      {" \t ", "enter a branch name"},
      {"a..b", "fatal: 'a..b' is not a valid branch name"},
      {"-x", "fatal: '-x' is not a valid branch name"},
  };
  for (const auto& [name, message] : refused) {
    auto outcome = create_branch(repo.root(), name);
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().message(), message);
  }
  // The refused names left no branch behind and did not move the current one.
  EXPECT_EQ(names(inspect(repo.root())), (std::vector<std::string>{"feature", "main"}));
}

TEST(CheckoutBranch, SwitchTakesTheNameAsGiven) {
  GitRepo repo;
  repo.git({"update-ref", "refs/heads/-x", "HEAD"});
  // Creating a branch named "-x" is refused above, but switching to an existing one works, because
  // this call does not validate the name first.
  auto switched = switch_branch(repo.root(), "-x");
  ASSERT_TRUE(switched) << switched.error().diagnostic();
  EXPECT_EQ(switched->current, "-x");

  auto missing = switch_branch(repo.root(), "nowhere");
  ASSERT_FALSE(missing);
  // Only the prefix is compared, since the rest is Git's own wording.
  EXPECT_TRUE(missing.error().message().starts_with("fatal: ")) << missing.error().message();
  EXPECT_EQ(inspect(repo.root()).current, "-x");

  TempDir gone;
  auto not_repo = switch_branch(gone.path(), "main");
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().message().starts_with("fatal: not a git repository")) << not_repo.error().message();
}

}  // namespace
}  // namespace orvo::workspace
