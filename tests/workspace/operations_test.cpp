/*
 * Exercises workspace operations against real folders, links and git repositories, comparing exact
 * error texts as well as results. The file tests work in a root with a sibling folder beside it,
 * so a path or link that leaves the root has a real target whose contents can be checked
 * afterwards. The browsing tests replace the environment with a lookup that knows only HOME and
 * points it at a link. The dispatch tests hand in callbacks to see which requests reach them, then
 * drive commit and push against a local bare repository, where each step builds on the commits and
 * remote address left by the previous one.
 */
#include "workspace/operations.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
namespace op = protocol::workspace_operation;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

constexpr std::string_view kBadPath = "workspace path must be a non-empty relative path";

// Success is turned into a text as well, so one comparison reports both an unexpected success and
// a wrong message.
std::string error_of(const Result<std::string>& result) { return result ? "(ok)" : result.error().message(); }
std::string error_of(const Result<void>& result) { return result ? "(ok)" : result.error().message(); }

class TextFiles : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the folder must come before the two
  // paths built from it. Those start from the canonical form, which keeps links in the temporary
  // path itself out of the escape checks.
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "root";
  fs::path outside = fs::canonical(dir.path()) / "outside";
  void SetUp() override {
    fs::create_directories(root / "a");
    fs::create_directories(outside);
    write_text(root / "a" / "b", "inner\n");
  }
};

TEST_F(TextFiles, RelativePathsThatLeaveOrMisnameTheRootAreRefused) {
  // The check looks at the text, not at where the path leads: "a/../b" would stay inside the root
  // and is refused all the same. Drive letters and server shares are refused on this platform too.
  // The last case needs its explicit length of 4, since otherwise the string would end at the NUL
  // and become "a/".
  const std::string cases[] = {"",   "..", "a/../b", "./a", "/a", "C:a", "c:\\a", "\\a", "\\\\server\\share",
                               ".",  "a/..", "//a", std::string("a/\0b", 4)};
  for (const std::string& text : cases) {
    EXPECT_EQ(error_of(read_text_file(root, text)), kBadPath) << text;
    EXPECT_EQ(error_of(write_text_file(root, text, "x")), kBadPath) << text;
  }
}

TEST_F(TextFiles, EmptyAndDotComponentsAndBackslashesStillNameTheFile) {
  // Backslashes separate components just as slashes do, and empty or "." components after the
  // first are dropped. The last case splits into "a", "", ".", "b" and "", which leaves a/b.
  for (const char* path : {"a/b", "a//b/", "a/./b", "a\\b", "a\\\\.\\b\\"}) {
    EXPECT_EQ(read_text_file(root, path).value_or("(failed)"), "inner\n") << path;
  }
}

TEST_F(TextFiles, ContentComesBackExactlyOrNotAtAll) {
  // The byte order mark and the CRLF must both survive, so reading does no text conversion.
  write_text(root / "bom.txt", "\xef\xbb\xbfline\r\nnext");
  EXPECT_EQ(read_text_file(root, "bom.txt").value(), "\xef\xbb\xbfline\r\nnext");
  write_text(root / "latin1.txt", "caf\xe9");
  // 0xE9 opens a three-byte UTF-8 sequence that never follows. The read fails instead of putting
  // in a replacement character, which a later save would write back over the original byte.
  EXPECT_EQ(error_of(read_text_file(root, "latin1.txt")), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(read_text_file(root, "missing.txt")), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(read_text_file(root, "a")), "workspace path is not a regular file");
}

TEST_F(TextFiles, ReadsNeverBlockOnSpecialFiles) {
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so either
  // would hang a plain read. The link also leaves the root, yet the read complains about the file
  // type and not about an escape.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero");
  for (const char* path : {"pipe", "zero"}) {
    EXPECT_EQ(error_of(read_text_file(root, path)), "workspace path is not a regular file") << path;
  }
  // Writing to the FIFO fails at once too (no reader to wait for).
  EXPECT_NE(error_of(write_text_file(root, "pipe", "x")), "(ok)");
}

TEST_F(TextFiles, WritesReplaceTheContentInPlace) {
  // The old text is longer than the new one, so a write that did not truncate would leave its tail
  // behind "short".
  write_text(root / "long.txt", "a much longer original text\n");
  ::chmod((root / "long.txt").c_str(), 0640);
  struct stat before {};
  ::stat((root / "long.txt").c_str(), &before);
  ASSERT_TRUE(write_text_file(root, "long.txt", "short"));
  EXPECT_EQ(read_text(root / "long.txt"), "short");
  struct stat after {};
  ::stat((root / "long.txt").c_str(), &after);
  // An unchanged inode rules out writing a temporary file and renaming it over the old one; the
  // file is rewritten in place and so keeps its mode. The mask 07777 removes the file type bits
  // before the comparison.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);

  ASSERT_TRUE(write_text_file(root, "a\\new.txt", "created"));
  EXPECT_EQ(read_text(root / "a" / "new.txt"), "created");
}

TEST_F(TextFiles, AWriteIntoAMissingFolderCreatesNothing) {
  // Parent folders are not created on demand, so even the first missing level must still be absent
  // afterwards.
  EXPECT_EQ(error_of(write_text_file(root, "nope/deeper/x.txt", "x")), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root / "nope"));
}

TEST_F(TextFiles, WritesFollowLinksInsideButNeverOutOfTheRoot) {
  // A link's relative target is resolved from the folder that holds the link, so "a" here means
  // root/a.
  fs::create_directory_symlink("a", root / "inside");
  ASSERT_TRUE(write_text_file(root, "inside/b", "through the link"));
  EXPECT_EQ(read_text(root / "a" / "b"), "through the link");

  write_text(outside / "target.txt", "untouched");
  fs::create_directory_symlink("../outside", root / "up");
  fs::create_directory_symlink(outside, root / "absolute");
  fs::create_symlink(outside / "target.txt", root / "file-link.txt");
  // The target does not exist yet, so checking only existing files would miss this one: a creating
  // open follows the link and would make new.txt outside the root.
  fs::create_symlink("../outside/new.txt", root / "dangling.txt");
  for (const char* path : {"up/target.txt", "absolute/target.txt", "file-link.txt", "dangling.txt", "up/new.txt"}) {
    EXPECT_EQ(error_of(write_text_file(root, path, "overwritten")), "workspace path escapes its root") << path;
  }
  // The error text alone would not show that nothing was written before the refusal, so the
  // outside folder is inspected as well.
  EXPECT_EQ(read_text(outside / "target.txt"), "untouched");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

class Browse : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  // HOME is a link so that the path as given and the resolved path differ and the tests can tell
  // which one is returned.
  fs::path home_link = real / "home-link";
  // Every other name is unset, so the real environment cannot influence a listing. The lambda
  // captures the fixture and reads home_link when it is called.
  platform::EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home_link.string();
    return std::nullopt;
  };
  void SetUp() override {
    fs::create_directories(real / "home" / "A");
    write_text(real / "home" / "b.txt", "b");
    write_text(real / "home" / "C.txt", "c");
    write_text(real / "home" / ".hidden", "h");
    fs::create_symlink("gone", real / "home" / "broken");
    fs::create_directory_symlink(real / "home" / "A", real / "home" / "linked-dir");
    fs::create_directory_symlink(real / "home", home_link);
  }
};

TEST_F(Browse, WithoutAPathListsHomeCanonicalisedAndSorted) {
  auto listing = browse_directory(std::nullopt, env);
  ASSERT_TRUE(listing) << listing.error().diagnostic();
  // The home field repeats HOME as given, while the listed path and its parent are resolved
  // through the link.
  EXPECT_EQ(listing->home, home_link);
  EXPECT_EQ(listing->path, real / "home");
  EXPECT_EQ(listing->parent, real);
  EXPECT_EQ(listing->filesystem_root, "/");
  std::vector<std::string> names;
  for (const auto& entry : listing->entries) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.relative_path, entry.name);
    // Entries are not resolved: linked-dir keeps its own path instead of that of its target A,
    // although it counts as a directory because its target is one.
    EXPECT_EQ(entry.absolute_path, real / "home" / entry.name);
    EXPECT_EQ(entry.is_dir, entry.name == "A" || entry.name == "linked-dir") << entry.name;
    EXPECT_FALSE(entry.expanded);
    EXPECT_EQ(entry.depth, 0u);
  }
  // Directories come first, then the rest, each group sorted without regard to case: b.txt
  // precedes C.txt, although "C" sorts before "b" by byte value. Hidden files are listed, but the
  // link with no target is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "linked-dir", ".hidden", "b.txt", "C.txt"}));
}

TEST_F(Browse, FailuresAndTheRoot) {
  auto file = browse_directory(home_link / "b.txt", env);
  ASSERT_FALSE(file);
  // The link in the path has been resolved by the time this error is made. A missing path cannot
  // be resolved, so the next error quotes it as it was given.
  EXPECT_EQ(file.error().message(), "not a directory: " + (real / "home" / "b.txt").string());

  auto missing = browse_directory(home_link / "missing", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not open directory " + (home_link / "missing").string());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto root = browse_directory(fs::path("/"), env);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  EXPECT_FALSE(root->parent);
  EXPECT_EQ(root->filesystem_root, "/");
}

TEST(WorkspaceDispatch, SlashCommandDiscoveryGoesToTheCatalog) {
  const op::DiscoverSlashCommands asked{protocol::ProviderKind::pi, "/tmp/project", std::string("~/bin/pi")};
  // Without a callback there is nothing to answer the request, so it has to fail with a message
  // naming the operation.
  auto alone = run_workspace_operation(asked);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "workspace operation discoverSlashCommands needs the slash-command catalog");

  std::optional<op::DiscoverSlashCommands> seen;
  auto outcome = run_workspace_command(asked, {}, [&](const op::DiscoverSlashCommands& discovery) {
    seen = discovery;
    return std::vector<protocol::SlashCommand>{{.name = "review", .scope = protocol::SlashCommandScope::project}};
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  // An empty optional never equals a value, so this also fails if the callback was not called.
  EXPECT_EQ(seen, asked);
  const auto* listed = std::get_if<protocol::workspace_result::SlashCommands>(&*outcome);
  ASSERT_NE(listed, nullptr);
  ASSERT_EQ(listed->commands.size(), 1u);
  EXPECT_EQ(listed->commands[0].name, "review");
}

TEST(WorkspaceDispatch, CaptureTurnGoesToTheRecorder) {
  protocol::Checkpoint stored;
  stored.turn_count = 3;
  stored.git_ref = "refs/orvo/session-x-turn-3";
  std::uint64_t asked = 0;
  // The callback's checkpoint must come back unchanged inside the result, and its captured count
  // shows that the request reached it.
  auto outcome = run_workspace_command(op::CaptureTurn{"/tmp", Uuid{}, 3},
                                       [&](const op::CaptureTurn& capture) -> Result<protocol::Checkpoint> {
                                         asked = capture.turn_count;
                                         return stored;
                                       });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(std::get<protocol::workspace_result::CapturedCheckpoint>(*outcome).checkpoint, stored);
}

// Commit, then push only after a commit that worked; a failed push keeps
// the commit.
TEST(WorkspaceDispatch, CommitThenPushAnswersWithTheFirstFailure) {
  namespace res = protocol::workspace_result;
  test_support::GitRepo repo;
  TempDir remotes;
  const fs::path origin = fs::canonical(remotes.path()) / "origin.git";
  test_support::git_ok(remotes.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  repo.git({"remote", "add", "origin", origin.string()});

  repo.write("a.txt", "a\n");
  // The test never stages a.txt, so the operation has to do that itself. The message loses its
  // final period: "Add a." is recorded as "Add a".
  auto pushed = run_workspace_operation(op::Commit{repo.root(), "Add a.", true, true});
  ASSERT_TRUE(pushed) << pushed.error().diagnostic();
  EXPECT_TRUE(std::holds_alternative<res::Ack>(*pushed));
  // The log is read from the bare repository, so it proves the push and not just the local commit.
  EXPECT_EQ(test_support::git_ok(origin, {"log", "-1", "--format=%s", "main"}), "Add a\n");

  auto inspected = run_workspace_operation(op::InspectCommit{repo.root()});
  ASSERT_TRUE(inspected) << inspected.error().diagnostic();
  const auto& snapshot = std::get<res::CommitSnapshot>(*inspected).snapshot;
  EXPECT_EQ(snapshot.branch, "main");
  // The commit has just been pushed, so nothing is left to push.
  EXPECT_FALSE(snapshot.can_push);

  // Nothing staged: the commit fails and no push is tried.
  repo.git({"remote", "set-url", "origin", (remotes.path() / "missing.git").string()});
  // The remote now points at a missing repository, so any attempt to push would give a "Git
  // command failed" error instead of the one expected here.
  auto nothing = run_workspace_operation(op::Commit{repo.root(), "Nothing", false, true});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "there are no staged changes to commit");

  repo.write("b.txt", "b\n");
  auto unpushed = run_workspace_operation(op::Commit{repo.root(), "Add b", true, true});
  ASSERT_FALSE(unpushed);
  EXPECT_TRUE(unpushed.error().message().starts_with("Git command failed: ")) << unpushed.error().message();
  // The commit is made before the push is tried and is not rolled back when the push fails, so
  // b.txt stays committed locally.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Add b\n");

  auto push = run_workspace_operation(op::Push{repo.root()});
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().message().starts_with("Git command failed: "));
}

}  // namespace
}  // namespace orvo::workspace
