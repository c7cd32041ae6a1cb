/*
 * Runs create_worktree against temporary Git repositories and checks which name, branch, folder
 * and starting commit a prompt leads to, and which errors come back. One table tests the naming
 * function alone; the other tests share a fixture whose environment holds just a temporary HOME,
 * so the expected folders can be computed. The project and session ids stay fixed within a test,
 * so repeated calls compete for the same names. Table cases run in order on one repository, and in
 * the base test later cases build on the state that earlier ones left.
 */
#include "workspace/worktree.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/operations.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::git_ok;
using test_support::GitRepo;
using test_support::trimmed;

TEST(WorktreeNames, NameFromThePrompt) {
  struct Case {
    std::string prompt;
    std::string name;
  };
  // The first prompt keeps six words and drops "the whole app". Prompts without an ASCII letter or
  // digit fall back to "new-worktree". The last two rows pin the cut at 48 characters: 47 letters,
  // a dash and "b" make 49, so the "b" goes and the dash stays at the end.
  const std::vector<Case> cases = {
      {"Please update config.json, then rebuild the whole app", "please-update-config-json-then-rebuild"},
      {"Fix THE Login form", "fix-the-login-form"},
      {"", "new-worktree"},
      {"?! -- ...", "new-worktree"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "new-worktree"},
      // Only ASCII letters are lowered; anything else separates.
      {"Caf\xc3\xa9 cr\xc3\xa8me", "caf-cr-me"},
      {std::string(60, 'Q'), std::string(48, 'q')},
      {std::string(47, 'a') + " b", std::string(47, 'a') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_name_from_prompt(c.prompt), c.name) << c.prompt;
}

// A temporary HOME, a repository with one commit on "main" and a project
// id; the worktrees go under HOME/.tindlewharf/worktrees/<project id>.
class Worktrees : public ::testing::Test {
 public:
  // The lookup captures its own copy of the path and reports every variable but HOME as unset, so
  // settings of the machine running the tests cannot change a result.
  platform::EnvLookup env() const {
    const std::string value = home_.string();
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return value;
      return std::nullopt;
    };
  }
  Result<protocol::CreatedWorktree> create(const fs::path& project, std::string_view prompt,
                                           std::optional<std::string> base = std::nullopt) {
    // Passes the same two ids on each call, so a second call with the same prompt meets the folder
    // and branch of the first.
    return create_worktree(project, project_id_, session_id_, prompt, base, env());
  }
  fs::path worktrees() const { return home_ / ".tindlewharf" / "worktrees"; }
  // An empty name yields the project's own folder, the parent of its worktrees.
  fs::path folder(const std::string& name) const { return worktrees() / project_id_.to_string() / name; }
  // Resolves a branch or other revision to its commit hash, so that tests compare commits and not
  // names.
  std::string commit_of(const std::string& rev) const { return trimmed(repo_.git({"rev-parse", rev})); }

  // A bare origin cloned from the repository, with its HEAD on "main".
  void add_origin() {
    origin_ = repo_.root().parent_path() / "origin.git";
    git_ok(repo_.root().parent_path(), {"clone", "-q", "--bare", repo_.root().string(), origin_.string()});
    repo_.git({"remote", "add", "origin", origin_.string()});
    // The fetch creates origin/main, which must exist before set-head can point origin/HEAD at it.
    repo_.git({"fetch", "-q", "origin"});
    repo_.git({"remote", "set-head", "origin", "main"});
  }

  test_support::TempDir home_dir_{"orvo-home"};
  // Resolves symbolic links in the temporary path, since the tests compare whole path strings.
  // Members are initialised in declaration order, so this must stay below home_dir_.
  fs::path home_ = fs::canonical(home_dir_.path());
  GitRepo repo_;
  fs::path origin_;
  Uuid project_id_ = Uuid::new_v4();
  Uuid session_id_ = Uuid::new_v4();
};

TEST_F(Worktrees, RepositoryRootGetsAWorktreeOnANewBranch) {
  auto made = create(repo_.root(), "Please update config.json, then rebuild the whole app");
  ASSERT_TRUE(made) << made.error().diagnostic();
  const std::string name = "please-update-config-json-then-rebuild";
  // The project is the repository root: the worktree's own folder, with a
  // trailing separator.
  EXPECT_EQ(made->path.string(), folder(name).string() + "/");
  EXPECT_EQ(made->branch, "orvo/" + name);
  EXPECT_EQ(trimmed(git_ok(made->path, {"branch", "--show-current"})), "orvo/" + name);
  // Equal hashes show that the new branch starts at main without a commit of its own.
  EXPECT_EQ(commit_of("orvo/" + name), commit_of("main"));
}

TEST_F(Worktrees, ASubfolderProjectIsFoundInTheNewWorktree) {
  // The folder has to be committed first, because a new worktree holds only what its starting
  // commit contains.
  repo_.write("apps/web/index.txt", "x");
  repo_.commit_all("web");
  auto made = create(repo_.root() / "apps" / "web", "web");
  ASSERT_TRUE(made) << made.error().diagnostic();
  EXPECT_EQ(made->path, folder("web") / "apps" / "web");
  EXPECT_TRUE(fs::exists(made->path / "index.txt"));

  // A project folder not yet committed is missing in the new worktree; the
  // worktree stays.
  fs::create_directories(repo_.root() / "scratch");
  auto missing = create(repo_.root() / "scratch", "scratch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Git created the worktree, but its project directory is missing: " +
                                           (folder("scratch") / "scratch").string());
  // The error does not undo the work: both the folder and the branch are still there afterwards.
  EXPECT_TRUE(fs::is_directory(folder("scratch")));
  EXPECT_EQ(commit_of("orvo/scratch"), commit_of("main"));
}

// A candidate name counts as free only when neither a folder, a file nor a branch holds it;
// numbering starts at 2. Each case uses its own letter, so the cases do not disturb one another in
// the shared repository.
TEST_F(Worktrees, TakenNamesGetTheNextSuffix) {
  struct Case {
    const char* name;
    std::function<void(Worktrees&)> take;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {"folder_taken", [](Worktrees& t) { fs::create_directories(t.folder("a")); }, "a-2"},
      {"file_taken", [](Worktrees& t) {
         fs::create_directories(t.folder(""));
         test_support::write_text(t.folder("b"), "x");
       }, "b-2"},
      {"branch_taken", [](Worktrees& t) { t.repo_.git({"branch", "orvo/c"}); }, "c-2"},
      {"both_taken_in_turn",
       [](Worktrees& t) {
         // The folder blocks "d" and the branch blocks "d-2", so the search has to check both
         // kinds for each candidate before it reaches "d-3".
         fs::create_directories(t.folder("d"));
         t.repo_.git({"branch", "orvo/d-2"});
       },
       "d-3"},
  };
  for (const auto& c : cases) {
    c.take(*this);
    // The first letter of the expected name is the prompt: "d-3" is asked for as "d".
    const std::string prompt(1, c.chosen.front());
    auto made = create(repo_.root(), prompt);
    ASSERT_TRUE(made) << c.name << ": " << made.error().diagnostic();
    EXPECT_EQ(made->branch, "orvo/" + c.chosen) << c.name;
    EXPECT_EQ(made->path.string(), folder(c.chosen).string() + "/") << c.name;
  }
}

TEST_F(Worktrees, AfterAHundredTakenNamesTheTaskIdDecides) {
  fs::create_directories(folder("x"));
  // Together with plain "x" this takes 100 names, "x" and "x-2" to "x-100", which uses up the
  // numbered candidates.
  for (int n = 2; n <= 100; ++n) fs::create_directories(folder("x-" + std::to_string(n)));
  auto made = create(repo_.root(), "x");
  ASSERT_TRUE(made) << made.error().diagnostic();
  // The fallback suffix is the first eight characters of the session id.
  const std::string name = "x-" + session_id_.to_string().substr(0, 8);
  EXPECT_EQ(made->branch, "orvo/" + name);
  EXPECT_EQ(made->path.string(), folder(name).string() + "/");

  // The session id is unchanged, so the fallback name is now taken too and nothing is left to try.
  auto again = create(repo_.root(), "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "could not allocate a unique Git worktree name");
}

TEST_F(Worktrees, TheBaseIsChosenAsAskedOrFromTheRepository) {
  add_origin();
  // Local main moves ahead of origin's, so the two bases differ.
  repo_.write("local.txt", "1");
  repo_.commit_all("local");
  repo_.git({"branch", "topic", "HEAD~1"});
  // The hashes are recorded before the loop, because a later case renames main and the name would
  // no longer resolve.
  const std::string local_main = commit_of("main");
  const std::string origin_main = commit_of("origin/main");
  const std::string topic = commit_of("topic");
  ASSERT_NE(local_main, origin_main);

  struct Case {
    const char* name;
    std::function<void(Worktrees&)> arrange;
    std::optional<std::string> base;
    std::string commit;
  };
  // The order matters, as each arrangement stays in force for the cases after it. With origin/HEAD
  // on main, the local main wins while it exists, then origin/main. Once origin/HEAD is removed
  // the current branch decides, and with a detached HEAD the commit it stands on.
  const std::vector<Case> cases = {
      {"origin_head_with_local_branch", [](Worktrees&) {}, std::nullopt, local_main},
      {"blank_base_is_absent", [](Worktrees&) {}, "   ", local_main},
      {"given_base_trimmed", [](Worktrees&) {}, " topic\t", topic},
      {"origin_head_without_local_branch",
       [](Worktrees& t) {
         t.repo_.git({"switch", "-q", "topic"});
         t.repo_.git({"branch", "-q", "-m", "main", "renamed"});
       },
       std::nullopt, origin_main},
      {"no_origin_head_current_branch",
       [](Worktrees& t) { t.repo_.git({"remote", "set-head", "origin", "-d"}); }, std::nullopt, topic},
      {"no_origin_head_detached",
       [&](Worktrees& t) { t.repo_.git({"switch", "-q", "--detach", local_main}); }, std::nullopt, local_main},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.arrange(*this);
    // The counter gives each case a name of its own, "case 1", "case 2" and so on, so no suffix
    // search takes part.
    auto made = create(repo_.root(), "case " + std::to_string(++n), c.base);
    ASSERT_TRUE(made) << c.name << ": " << made.error().diagnostic();
    EXPECT_EQ(commit_of(made->branch), c.commit) << c.name;
  }
}

TEST_F(Worktrees, AnUnavailableBaseIsRefusedBeforeAnyFolderIsMade) {
  // "nope" does not exist, "-x" and "--detach" have the form of git options and must not act as
  // such, and "main~5" reaches further back than the single commit.
  for (const std::string base : {"nope", "-x", "--detach", "main~5"}) {
    auto made = create(repo_.root(), "task", base);
    ASSERT_FALSE(made) << base;
    EXPECT_EQ(made.error().message(), "base branch `" + base + "` is unavailable") << base;
    EXPECT_FALSE(fs::exists(worktrees())) << base;
  }
  EXPECT_EQ(trimmed(repo_.git({"branch", "--list", "orvo/*"})), "");
}

TEST_F(Worktrees, ProjectsThatCannotHaveAWorktree) {
  test_support::TempDir plain;
  GitRepo empty(false);
  struct Case {
    fs::path project;
    std::string error;
  };
  const std::vector<Case> cases = {
      {plain.path() / "missing", "could not open project " + (plain.path() / "missing").string()},
      {plain.path(), "new worktrees require a Git repository"},
  };
  for (const auto& c : cases) {
    auto made = create(c.project, "task");
    ASSERT_FALSE(made) << c.project;
    EXPECT_EQ(made.error().message(), c.error);
    // The message is the outer context; a chain of at least two shows that the underlying cause is
    // kept beneath it.
    EXPECT_GE(made.error().chain().size(), 2u);
  }
  // No commit to start from: git's own complaint.
  auto unborn = create(empty.root(), "task");
  ASSERT_FALSE(unborn);
  EXPECT_FALSE(fs::exists(worktrees()));
}

TEST_F(Worktrees, TheDispatcherAnswersWorktreeCreated) {
  namespace op = protocol::workspace_operation;
  auto made = run_workspace_operation(op::CreateWorktree{repo_.root(), project_id_, session_id_, "Dispatch me", {}},
                                      env());
  ASSERT_TRUE(made) << made.error().diagnostic();
  // Compares the whole result, so the kind of answer, the path with its trailing separator and the
  // branch must all match.
  EXPECT_EQ(*made, protocol::WorkspaceOperationResult(protocol::workspace_result::WorktreeCreated{
                       {fs::path(folder("dispatch-me").string() + "/"), "orvo/dispatch-me"}}));
}

}  // namespace
}  // namespace orvo::workspace
