/*
 * Checks the life of projectless task folders: a prompt becomes a base name, the name becomes a
 * fresh folder under root/day, and folders from the older layout beside the root are moved into
 * it. Most tests build a temporary Profile and pass its root explicitly, so they work on real
 * directories without touching the user's own. The ProcessRoot tests instead redirect HOME and
 * reset the cached root, because the workspace operations take no root argument.
 */
#include "workspace/projectless.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/projectless_root.hpp"
#include "workspace/operations.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;
using test_support::read_text;
using test_support::write_text;

// A temporary profile folder P with the root R = P/.tindlewharf/projects.
struct Profile {
  test_support::TempDir dir{"orvo-projectless"};
  fs::path home = fs::canonical(dir.path());
  fs::path parent = home / ".tindlewharf";
  fs::path root = parent / "projects";
  std::string today = day_folder_name(local_today());
};

TEST(ProjectlessNames, BaseNameFromThePrompt) {
  struct Case {
    std::optional<std::string> prompt;
    std::string name;
  };
  // With 79 letters the joining hyphen is the 80th byte, so the cut falls right after it and drops
  // bbb and ccc.
  const std::string long_word(79, 'a');
  const std::string long_prompt = long_word + " bbb ccc";
  // Runs of characters other than ASCII letters and digits become one hyphen, with none left at
  // either end before the cut. An accented letter therefore splits a word: the fourth case gives
  // caf, cr and me. At most six words are kept, and a prompt that leaves no word falls back to
  // new-chat.
  const std::vector<Case> cases = {
      {"Fix the login form!!", "fix-the-login-form"},
      {"   Hello,    World   ", "hello-world"},
      {"one two three four five six seven", "one-two-three-four-five-six"},
      {"Caf\xc3\xa9 cr\xc3\xa8me", "caf-cr-me"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "new-chat"},
      {"", "new-chat"},
      {" \t\n ", "new-chat"},
      {std::nullopt, "new-chat"},
      {"!!! ???", "new-chat"},
      // The Kelvin sign lower-cases to an ASCII k.
      {"\xe2\x84\xaa" "elvin scale", "kelvin-scale"},
      {"README.md, then CI", "readme-md-then-ci"},
      // Cut at 80 bytes, keeping the "-" the cut leaves at the end.
      {long_prompt, long_word + "-"},
      {std::string(120, 'Z'), std::string(80, 'z')},
  };
  for (const auto& c : cases) {
    // The view borrows the table's string, which outlives the call. A missing prompt stays
    // distinct from an empty one up to the tested function.
    const auto prompt = c.prompt ? std::optional<std::string_view>(*c.prompt) : std::nullopt;
    EXPECT_EQ(projectless_base_name(prompt), c.name) << (c.prompt ? *c.prompt : "(none)");
  }
}

TEST(ProjectlessNames, DayFolderIsTheDateWithHyphens) {
  // Month and day are padded to two digits, which the day-shape check relies on: 2025-3-7 would
  // not have that shape.
  EXPECT_EQ(day_folder_name(year_month_day{year{2025}, month{3}, day{7}}), "2025-03-07");
  EXPECT_EQ(day_folder_name(year_month_day{year{2024}, month{12}, day{31}}), "2024-12-31");
  EXPECT_TRUE(has_day_folder_shape(day_folder_name(local_today())));
}

TEST(ProjectlessPaths, LegacyLayoutsAreRecognisedLexically) {
  const fs::path root = "/home/u/.tindlewharf/projects";
  struct Case {
    const char* path;
    bool legacy;
  };
  // Legacy means the root's parent itself or a day-shaped folder beside the root, at any depth.
  // The root and its content are the current layout and so are not legacy. The date is not checked
  // against the calendar: 2024-13-99 has the right shape.
  const std::vector<Case> cases = {
      {"/home/u/.tindlewharf", true},
      {"/home/u/.tindlewharf/", true},
      {"/home/u/.tindlewharf/2024-05-01", true},
      {"/home/u/.tindlewharf/2024-05-01/notes", true},
      {"/home/u/.tindlewharf/2024-05-01/a/b", true},
      {"/home/u//.tindlewharf/./2024-05-01/notes", true},
      {"/home/u/.tindlewharf/2024-13-99/x", true},
      {"/home/u/.tindlewharf/settings", false},
      {"/home/u/.tindlewharf/worktrees/x", false},
      {"/home/u/.tindlewharf/projects", false},
      {"/home/u/.tindlewharf/projects/2024-05-01/notes", false},
      {"/home/u/.TINDLEWHARF/2024-05-01/notes", false},
      {"/home/u", false},
      {"/work", false},
      {"home/u/.tindlewharf/2024-05-01/notes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_legacy_projectless_path(c.path, root), c.legacy) << c.path;
    EXPECT_FALSE(is_legacy_projectless_path(c.path, std::nullopt)) << c.path;
  }
  // A root without a parent has no older layout.
  EXPECT_FALSE(is_legacy_projectless_path("/2024-05-01/x", fs::path("/")));
}

TEST(ProjectlessAllocation, NamesAreTakenInTurn) {
  Profile p;
  // A missing root is made with its parents.
  auto first = create_projectless_task_dir("Dark mode", p.root);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, p.root / p.today / "dark-mode");
  EXPECT_TRUE(fs::is_directory(*first));
  // Differs in case and punctuation but reduces to the same base name, so the taken folder pushes
  // it on to suffix 2.
  auto second = create_projectless_task_dir("dark MODE!", p.root);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, p.root / p.today / "dark-mode-2");

  // Fills the remaining numbered names up to 100, so the next request has to leave the numbered
  // sequence.
  for (int n = 3; n <= 100; ++n) fs::create_directory(p.root / p.today / ("dark-mode-" + std::to_string(n)));
  auto random = create_projectless_task_dir("dark mode", p.root);
  ASSERT_TRUE(random) << random.error().message();
  EXPECT_EQ(random->parent_path(), p.root / p.today);
  // The fallback suffix is a random UUID: the fixed 4 is its version digit, and the [89ab] digit
  // carries the variant.
  EXPECT_TRUE(std::regex_match(random->filename().string(),
                               std::regex("dark-mode-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *random;
  EXPECT_TRUE(fs::is_directory(*random));
}

TEST(ProjectlessAllocation, TheDayFolderIsTheGivenDate) {
  Profile p;
  // This function takes the day and a finished base name as arguments, so the expected path does
  // not depend on the clock.
  auto made = allocate_projectless_task_dir(p.root, year_month_day{year{2026}, month{1}, day{2}}, "x");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, p.root / "2026-01-02" / "x");
}

TEST(ProjectlessAllocation, OnlyRealDirectoriesAreUsed) {
  struct Case {
    const char* name;
    std::function<void(const Profile&)> arrange;
    std::string error;
    std::vector<std::string> absent;  // names in today's folder never made
  };
  // An existing real folder means "try the next name", but a file or link in the way is an error
  // that ends the attempt. Otherwise a link could send the task folder to a place outside the
  // root.
  const std::vector<Case> cases = {
      {"file_at_the_name",
       [](const Profile& p) {
         fs::create_directories(p.root / p.today);
         write_text(p.root / p.today / "dark-mode", "x");
       },
       std::string(kNotRealDirectory),
       {"dark-mode-2"}},
      {"link_at_the_name",
       [](const Profile& p) {
         fs::create_directories(p.root / p.today);
         // The link points to a real directory, so a check that follows links would accept it.
         fs::create_directory_symlink(p.home, p.root / p.today / "dark-mode");
       },
       std::string(kNotRealDirectory),
       {"dark-mode-2"}},
      {"root_is_a_link",
       [](const Profile& p) {
         fs::create_directories(p.home / "elsewhere");
         fs::create_directories(p.parent);
         // The target exists and is writable, so a folder made through the link would show up
         // under elsewhere.
         fs::create_directory_symlink(p.home / "elsewhere", p.root);
       },
       std::string(kNotRealDirectory),
       {}},
      {"day_folder_is_a_file",
       [](const Profile& p) {
         fs::create_directories(p.root);
         write_text(p.root / p.today, "x");
       },
       std::string(kNotRealDirectory),
       {}},
      {"root_is_a_file",
       [](const Profile& p) {
         fs::create_directories(p.parent);
         write_text(p.root, "x");
       },
       std::string(kNotRealDirectory),
       {}},
  };
  for (const auto& c : cases) {
    // A fresh Profile for each case keeps one arrangement from affecting the next.
    Profile p;
    c.arrange(p);
    auto made = create_projectless_task_dir("dark mode", p.root);
    // The streamed value is read only when the assertion fails, which is when the result holds a
    // path.
    ASSERT_FALSE(made) << c.name << ": " << *made;
    EXPECT_EQ(made.error().message(), c.error) << c.name;
    EXPECT_EQ(made.error().code(), std::errc::not_a_directory) << c.name;
    // Shows that the search stopped at the obstacle and did not move on to dark-mode-2.
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(p.root / p.today / name)) << c.name;
    // Nothing may have been created through the linked root. In the other cases elsewhere does not
    // exist, so the check holds trivially.
    EXPECT_FALSE(fs::exists(p.home / "elsewhere" / p.today)) << c.name;
  }
}

TEST(ProjectlessAllocation, NoRootIsAnError) {
  auto made = create_projectless_task_dir("x", std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "could not locate the home directory for ~/.tindlewharf/projects");
  EXPECT_EQ(made.error().code(), std::errc::no_such_file_or_directory);
  // Migration reports the same missing-root error as creation, even for a path that is no legacy
  // workspace.
  auto moved = migrate_legacy_projectless_workspace("/x", std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), made.error().message());
}

TEST(ProjectlessAllocation, ConcurrentRequestsNeverShareAFolder) {
  Profile p;
  // The placeholder is an error, so a slot that no thread filled would fail the assertion below.
  std::vector<Result<fs::path>> made(8, fail("not run"));
  std::vector<std::thread> threads;
  for (auto& slot : made) {
    // Each thread writes to its own element, and the vector is not resized while they run, so the
    // slots need no lock. They are read after all joins.
    threads.emplace_back([&] { slot = create_projectless_task_dir("same", p.root); });
  }
  for (auto& thread : threads) thread.join();
  std::set<fs::path> distinct;
  for (const auto& result : made) {
    ASSERT_TRUE(result) << result.error().message();
    distinct.insert(*result);
  }
  // Checking for a free name and then making it in a separate step could give two threads the same
  // folder; the set would then hold fewer than eight paths.
  EXPECT_EQ(distinct.size(), made.size());
}

TEST(ProjectlessMigration, MovesEachLayoutAsExpected) {
  struct Case {
    const char* name;
    std::function<void(const Profile&)> arrange;
    std::function<fs::path(const Profile&)> path;
    // The expected folder, relative to R, or the error text.
    std::string outcome;
  };
  // The file's text lets the later check tell a moved folder from a newly made empty one.
  const auto legacy_notes = [](const Profile& p) {
    write_text(p.parent / "2024-05-01" / "notes" / "todo.txt", "keep me");
  };
  // A source must be a real folder exactly one level below a day-shaped folder beside the root.
  // One already under the root is returned unchanged, but it still has to exist. Refused paths
  // below the root's parent get the "dated" message, while /work, outside it, gets the other one.
  const std::vector<Case> cases = {
      {"dated_task_folder", legacy_notes, [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; },
       "2024-05-01/notes"},
      {"taken_target",
       [&](const Profile& p) {
         legacy_notes(p);
         // Another task already owns this name. Its folder must not be merged with the moved one,
         // so the result takes suffix 2.
         write_text(p.root / "2024-05-01" / "notes" / "other.txt", "theirs");
       },
       [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; }, "2024-05-01/notes-2"},
      {"empty_folder_at_target",
       [&](const Profile& p) {
         legacy_notes(p);
         // A POSIX rename may silently replace an empty directory, so a plain rename would succeed
         // here and take over a folder that belongs to someone else.
         fs::create_directories(p.root / "2024-05-01" / "notes");
       },
       [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; }, "2024-05-01/notes-2"},
      // Not there when looked at through the link, yet a rename must not
      // replace it.
      {"dangling_link_at_target",
       [&](const Profile& p) {
         legacy_notes(p);
         fs::create_directories(p.root / "2024-05-01");
         fs::create_symlink(p.home / "gone", p.root / "2024-05-01" / "notes");
       },
       [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; }, "2024-05-01/notes-2"},
      {"impossible_date",
       [](const Profile& p) { fs::create_directories(p.parent / "2024-13-99" / "x"); },
       [](const Profile& p) { return p.parent / "2024-13-99" / "x"; }, "2024-13-99/x"},
      {"already_under_the_root",
       [](const Profile& p) { fs::create_directories(p.root / "2025-01-02" / "x"); },
       [](const Profile& p) { return p.root / "2025-01-02" / "x"; }, "2025-01-02/x"},
      {"missing_under_the_root", [](const Profile&) {},
       [](const Profile& p) { return p.root / "2025-01-02" / "x"; }, "No such file or directory (os error 2)"},
      {"missing_legacy_folder", [](const Profile&) {},
       [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; }, "No such file or directory (os error 2)"},
      {"legacy_file",
       [](const Profile& p) { write_text(p.parent / "2024-05-01" / "notes", "x"); },
       [](const Profile& p) { return p.parent / "2024-05-01" / "notes"; }, std::string(kNotRealDirectory)},
      {"day_folder_alone",
       [](const Profile& p) { fs::create_directories(p.parent / "2024-05-01"); },
       [](const Profile& p) { return p.parent / "2024-05-01"; }, "path is not a dated legacy projectless workspace"},
      {"below_a_task_folder",
       [](const Profile& p) { fs::create_directories(p.parent / "2024-05-01" / "a" / "b"); },
       [](const Profile& p) { return p.parent / "2024-05-01" / "a" / "b"; },
       "path is not a dated legacy projectless workspace"},
      {"undated_folder",
       [](const Profile& p) { fs::create_directories(p.parent / "settings" / "x"); },
       [](const Profile& p) { return p.parent / "settings" / "x"; },
       "path is not a dated legacy projectless workspace"},
      {"dot_dot_name", [](const Profile&) {},
       [](const Profile& p) { return p.parent / "2024-05-01" / ".."; },
       "path is not a dated legacy projectless workspace"},
      {"elsewhere", [](const Profile&) {}, [](const Profile&) { return fs::path("/work"); },
       "path is not a legacy projectless workspace"},
  };
  for (const auto& c : cases) {
    Profile p;
    c.arrange(p);
    // Computed before the migration, since the check for the vanished source needs it afterwards.
    const fs::path old_path = c.path(p);
    auto moved = migrate_legacy_projectless_workspace(old_path, p.root);
    // Error texts have spaces; the expected folders never do.
    if (c.outcome.find(' ') != std::string::npos) {
      ASSERT_FALSE(moved) << c.name << ": " << *moved;
      EXPECT_EQ(moved.error().message(), c.outcome) << c.name;
      continue;
    }
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().message();
    EXPECT_EQ(*moved, p.root / c.outcome) << c.name;
    // symlink_status does not follow links, so a link to a directory would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*moved))) << c.name;
    if (c.outcome.ends_with("notes") || c.outcome.ends_with("notes-2")) {
      EXPECT_EQ(read_text(*moved / "todo.txt"), "keep me") << c.name;
      EXPECT_FALSE(fs::exists(old_path)) << c.name;
    }
  }
}

TEST(ProjectlessMigration, TargetsThatAppearAreLeftAlone) {
  Profile p;
  write_text(p.parent / "2024-05-01" / "notes" / "todo.txt", "keep me");
  // Both obstacles are placed together: the empty folder takes the plain name and the dangling
  // link takes suffix 2, leaving suffix 3 as the first free name.
  fs::create_directories(p.root / "2024-05-01" / "notes");
  fs::create_symlink(p.home / "gone", p.root / "2024-05-01" / "notes-2");
  auto moved = migrate_legacy_projectless_workspace(p.parent / "2024-05-01" / "notes", p.root);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, p.root / "2024-05-01" / "notes-3");
  // The empty folder stays empty and the link stays a link.
  EXPECT_TRUE(fs::is_empty(p.root / "2024-05-01" / "notes"));
  // The link's target never existed, so this asks about the link itself.
  EXPECT_TRUE(fs::is_symlink(p.root / "2024-05-01" / "notes-2"));
  // Moved once: asking again gives the same folder.
  auto again = migrate_legacy_projectless_workspace(*moved, p.root);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *moved);
}

TEST(ProjectlessMigration, TheRootsParentGetsAFreshFolder) {
  Profile p;
  write_text(p.parent / "settings.json", "{}");
  // The parent contains the root and so cannot be moved into it. The request is answered with a
  // new folder for today, and the parent's content stays where it is.
  auto moved = migrate_legacy_projectless_workspace(p.parent, p.root);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, p.root / p.today / "new-chat");
  EXPECT_EQ(read_text(p.parent / "settings.json"), "{}");
  // Appending an empty component adds a trailing slash, which must not change the answer. Unlike a
  // moved task folder, the parent yields another new folder on each request.
  auto next = migrate_legacy_projectless_workspace(p.parent / "", p.root);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, p.root / p.today / "new-chat-2");
}

TEST(ProjectlessMigration, AllTargetsTaken) {
  Profile p;
  fs::create_directories(p.parent / "2024-05-01" / "notes");
  fs::create_directories(p.root / "2024-05-01" / "notes");
  // With the plain name this makes 100 taken targets. Migration has no random fallback as creation
  // does, so it gives up.
  for (int n = 2; n <= 100; ++n) fs::create_directory(p.root / "2024-05-01" / ("notes-" + std::to_string(n)));
  auto moved = migrate_legacy_projectless_workspace(p.parent / "2024-05-01" / "notes", p.root);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "unable to allocate a destination for the legacy projectless workspace");
  EXPECT_EQ(moved.error().code(), std::errc::file_exists);
  // A failed migration leaves the source in place.
  EXPECT_TRUE(fs::is_directory(p.parent / "2024-05-01" / "notes"));
}

// The process-wide root follows HOME as it is at the first use of the run.
class ProcessRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer. An empty optional
    // records that HOME was unset, which differs from set but empty.
    if (const char* home = ::getenv("HOME")) saved_ = home;
    ::setenv("HOME", p_.home.c_str(), 1);
    // Drops a root cached by an earlier test, so the next use reads the HOME set above.
    reset_projectless_root_for_tests();
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
    // Without this reset, later tests would keep a root inside a temporary folder that is about to
    // be removed.
    reset_projectless_root_for_tests();
  }
  Profile p_;
  std::optional<std::string> saved_;
};

TEST_F(ProcessRoot, ComputedOnceForEveryThread) {
  std::vector<std::optional<fs::path>> seen(6);
  std::vector<std::thread> threads;
  // The fixture has just cleared the cache, so these threads compete to compute the first value.
  // HOME is set before they start and not changed while they run.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = projectless_root(); });
  for (auto& thread : threads) thread.join();
  for (const auto& root : seen) EXPECT_EQ(root, p_.root);
  // A later change of HOME does not move the root during the run.
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(projectless_root(), p_.root);
  // Called without a root, the check uses the process-wide one, which still lies in the Profile.
  EXPECT_TRUE(is_legacy_projectless_path(p_.parent / "2024-05-01" / "x"));
}

TEST_F(ProcessRoot, WorkspaceOperationsAnswerWithTheTaskFolder) {
  namespace op = protocol::workspace_operation;
  namespace res = protocol::workspace_result;
  // The operation carries only the prompt; the root comes from the redirected HOME, which is why
  // this test needs the fixture.
  auto created = run_workspace_operation(op::CreateProjectlessWorkspace{"Fix the login form!!"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, protocol::WorkspaceOperationResult(
                          res::ProjectlessWorkspace{p_.root / p_.today / "fix-the-login-form"}));

  // The source has to exist on disk, because a legacy path that merely looks right is refused.
  fs::create_directories(p_.parent / "2024-05-01" / "notes");
  auto moved = run_workspace_operation(op::MigrateProjectlessWorkspace{p_.parent / "2024-05-01" / "notes"});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, protocol::WorkspaceOperationResult(res::ProjectlessWorkspace{p_.root / "2024-05-01" / "notes"}));

  auto refused = run_workspace_operation(op::MigrateProjectlessWorkspace{"/work"});
  ASSERT_FALSE(refused);
  // The operation layer passes on the migration's own error text unchanged.
  EXPECT_EQ(refused.error().message(), "path is not a legacy projectless workspace");
}

}  // namespace
}  // namespace orvo::workspace
