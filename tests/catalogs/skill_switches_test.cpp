/*
 * Checks switching skills on and off, which renames the skill file inside its folder, and moving
 * skill folders to the desktop Trash. The switch tests use a fresh temporary folder and look at
 * names and contents afterwards. The Trash tests share one root for the process, with HOME and
 * XDG_DATA_HOME pointed into it before GIO is first used and put back at the end. They cover which
 * paths qualify first, then moves, links, refusals and failures, with attention to what must still
 * be on disk.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "catalogs/desktop_trash.hpp"
#include "catalogs/skill_switches.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The files directly inside a folder, "name=content" in name order.
std::string folder_files(const fs::path& dir) {
  // Directory order is unspecified, so the map sorts the names to make the result comparable. A
  // missing folder sets the error code and gives "" instead of throwing.
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error))
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_text(entry.path());
  std::string out;
  for (const auto& [name, content] : files) out += name + "=" + content + " ";
  return out;
}

// Each file holds the name it was created with, so "SKILL.md.disabled=SKILL.md" proves a rename
// and not a new file. With both files present, switching on has nothing to do, since SKILL.md is
// already there, whereas switching off would have to overwrite the disabled copy and fails
// instead.
TEST(SetSkillEnabled, RenamesOnlyWhenTheStateChanges) {
  struct Case {
    std::string_view label;
    std::vector<std::string> files;  // created in the folder, each holding its own name
    bool enabled;
    std::string after;
    std::string error;
  };
  const Case cases[] = {
      {"switch off", {"SKILL.md"}, false, "SKILL.md.disabled=SKILL.md ", ""},
      {"switch on", {"SKILL.md.disabled"}, true, "SKILL.md=SKILL.md.disabled ", ""},
      {"already on", {"SKILL.md"}, true, "SKILL.md=SKILL.md ", ""},
      {"already off", {"SKILL.md.disabled"}, false, "SKILL.md.disabled=SKILL.md.disabled ", ""},
      {"neither file, off", {"README.md"}, false, "README.md=README.md ", ""},
      {"neither file, on", {}, true, "", ""},
      {"both, on", {"SKILL.md", "SKILL.md.disabled"}, true, "SKILL.md=SKILL.md SKILL.md.disabled=SKILL.md.disabled ",
       ""},
      // No file is lost to a switch: the disabled copy stays.
      {"both, off",
       {"SKILL.md", "SKILL.md.disabled"},
       false,
       "SKILL.md=SKILL.md SKILL.md.disabled=SKILL.md.disabled ",
       "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    // A new folder per case keeps files of an earlier row out of the next one.
    test_support::TempDir dir;
    const fs::path skill = dir.path() / "skill";
    fs::create_directories(skill);
    for (const auto& name : c.files) write_text(skill / name, name);
    const auto result = set_skill_enabled(skill, c.enabled);
    EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.label;
    EXPECT_EQ(folder_files(skill), c.after) << c.label;
  }
}

// A folder named SKILL.md does not count as a skill file, so switching off succeeds and leaves it
// under its name.
TEST(SetSkillEnabled, MissingPathsAndFoldersAreNoFailure) {
  test_support::TempDir dir;
  EXPECT_TRUE(set_skill_enabled(dir.path() / "missing", false));
  EXPECT_TRUE(set_skill_enabled(dir.path() / "missing", true));
  fs::create_directories(dir.path() / "skill/SKILL.md");  // a folder, not a file
  EXPECT_TRUE(set_skill_enabled(dir.path() / "skill", false));
  EXPECT_TRUE(fs::is_directory(dir.path() / "skill/SKILL.md"));
}

// The link is accepted as the skill file because its target is a regular file, but the rename acts
// on the link. The target lies outside the skill folder and keeps its name and text.
TEST(SetSkillEnabled, FollowsALinkedSkillFileAndRenamesTheLink) {
  test_support::TempDir dir;
  write_text(dir.path() / "real.md", "real");
  fs::create_directories(dir.path() / "skill");
  fs::create_symlink(dir.path() / "real.md", dir.path() / "skill/SKILL.md");
  ASSERT_TRUE(set_skill_enabled(dir.path() / "skill", false));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "skill/SKILL.md.disabled"));
  EXPECT_EQ(read_text(dir.path() / "real.md"), "real");
}

// Folders are handled in the given order and nothing is rolled back: a stays switched off, b fails
// because its disabled copy exists, and c is never reached. An empty list succeeds.
TEST(SetSkillsEnabled, StopsAtTheFirstFailure) {
  test_support::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  write_text(a / "SKILL.md", "a");
  write_text(b / "SKILL.md", "b");
  write_text(b / "SKILL.md.disabled", "old b");
  write_text(c / "SKILL.md", "c");
  const auto result = set_skills_enabled({a, b, c}, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "File exists (os error 17)");
  EXPECT_EQ(folder_files(a), "SKILL.md.disabled=a ");
  EXPECT_EQ(folder_files(b), "SKILL.md=b SKILL.md.disabled=old b ");
  EXPECT_EQ(folder_files(c), "SKILL.md=c ");
  EXPECT_TRUE(set_skills_enabled({}, true));
}

// The Trash tests run with HOME and XDG_DATA_HOME of their own. GIO reads
// both once per process, so the folder is the same for every test here and
// is emptied between them.
class SkillTrash : public ::testing::Test {
 protected:
  // The folder is made on the first call and kept for the process. mkdtemp writes the final name
  // over the X characters, so it needs a writable string.
  static const fs::path& root() {
    static const fs::path path = [] {
      std::string pattern = (fs::temp_directory_path() / "orvo-skill-trash-XXXXXX").string();
      return fs::path(::mkdtemp(pattern.data()));
    }();
    return path;
  }
  static fs::path home() { return root() / "home"; }
  static fs::path data() { return root() / "data"; }
  // GIO keeps the user's Trash in this folder under XDG_DATA_HOME, so the tests look for moved
  // folders in its files/ and for their records in its info/.
  static fs::path trash() { return data() / "Trash"; }
  static fs::path project() { return root() / "project"; }

  // This runs once before the first test of the suite, and it has to come before any GIO call in
  // the process, or GIO would keep the real folders.
  static void SetUpTestSuite() {
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      // The old value is copied before setenv is called, as that may invalidate the pointer. An
      // unset variable is stored as nullopt, to tell it from an empty one.
      const char* old = std::getenv(name);
      saved_env().emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_env()) {
      // A variable that was unset before is removed again, not left empty.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    saved_env().clear();
    std::error_code ignored;
    fs::remove_all(root(), ignored);
  }
  // A static inside a function gives the set-up and the tear-down, both static themselves, one
  // shared list.
  static std::vector<std::pair<std::string, std::optional<std::string>>>& saved_env() {
    static std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    return saved;
  }

  // Only the contents of the root are deleted, since its path must stay valid for GIO. That
  // includes the Trash of the previous test, so each test starts without one.
  void SetUp() override {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root(), ignored)) fs::remove_all(entry.path(), ignored);
    fs::create_directories(home());
    fs::create_directories(data());
    fs::create_directories(project());
  }

  platform::EnvLookup env() const {
    // Only HOME is answered, with the same folder that the process environment holds, so the path
    // check and GIO agree on where home is.
    return [](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home().string();
      return std::nullopt;
    };
  }
  // Returns the folder, not the file, so that a test can create a skill and keep its path in one
  // step. Missing parent folders are made by write_text.
  static fs::path skill(const fs::path& dir, std::string_view file = "SKILL.md") {
    write_text(dir / file, "---\nname: x\n---\n");
    return dir;
  }
};

// A folder qualifies when it lies directly in a known skills folder, is not hidden and holds a
// skill file, enabled or disabled. Doubled slashes, "." and a trailing slash are tolerated, but a
// path with ".." is refused even if it leads to a valid skill, and so is a relative one.
TEST_F(SkillTrash, OnlyCatalogueFoldersQualify) {
  const fs::path user = skill(home() / ".agents/skills/user");
  const fs::path claude = skill(home() / ".claude/skills/claude-one", "SKILL.md.disabled");
  const fs::path shared = skill(project() / ".agents/skills/shared");
  const fs::path fx = skill(project() / "skills/fx-one");
  const fs::path pi = skill(project() / ".pi/skills/pi-one");
  // From here on the folders each miss one condition: no skill file, not inside a skills folder, a
  // hidden name, or one level too deep.
  write_text(home() / ".agents/skills/empty/notes.md", "x");
  write_text(project() / "SKILL.md", "a project that holds a skill file");
  skill(home() / ".agents/skills/.hidden");
  skill(project() / ".claude/skills/nested/deeper");
  struct Case {
    std::string path;
    bool qualifies;
  };
  const Case cases[] = {
      {user.string(), true},
      {user.string() + "/", true},
      {(home() / ".agents//skills/./user").string(), true},
      {claude.string(), true},
      {shared.string(), true},
      {fx.string(), true},
      {pi.string(), true},
      {home().string(), false},
      {project().string(), false},
      {(home() / ".agents/skills").string(), false},
      {(home() / ".agents/skills/empty").string(), false},
      {(home() / ".agents/skills/missing").string(), false},
      {(home() / ".agents/skills/.hidden").string(), false},
      {(project() / ".claude/skills/nested/deeper").string(), false},
      {(home() / ".agents/skills/user/..").string(), false},
      {(home() / ".agents/skills/x/../user").string(), false},
      {".agents/skills/user", false},
      {"", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trashable_skill_folder(c.path, env()), c.qualifies) << c.path;
}

TEST_F(SkillTrash, MovesEachFolderIntoTheTrashWithItsOrigin) {
  const fs::path first = skill(home() / ".agents/skills/lint");
  write_text(first / "ref/notes.md", "notes");
  const fs::path second = skill(project() / ".codex/skills/lint");
  ASSERT_TRUE(trash_skill_folders({first, second}, env()));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(read_text(trash() / "files/lint/ref/notes.md"), "notes");
  // The same name twice: the second gets a name of its own.
  std::vector<std::string> infos;
  // The order of this listing is unspecified, so only the number of records is checked here, and
  // the first one is then read by name.
  for (const auto& entry : fs::directory_iterator(trash() / "info")) infos.push_back(read_text(entry.path()));
  ASSERT_EQ(infos.size(), 2u);
  const std::string info = read_text(trash() / "info/lint.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + first.string() + "\nDeletionDate=")) << info;
  // The folder moved second finds "lint" taken and is stored as lint.2, so neither overwrites the
  // other.
  EXPECT_EQ(read_text(trash() / "files/lint.2/SKILL.md"), "---\nname: x\n---\n");
}

TEST_F(SkillTrash, ALinkedFolderGoesAsTheLink) {
  const fs::path target = skill(root() / "kept/target");
  fs::create_directories(home() / ".agents/skills");
  const fs::path link = home() / ".agents/skills/linked";
  fs::create_directory_symlink(target, link);
  ASSERT_TRUE(trash_skill_folders({link}, env()));
  // symlink_status looks at the link itself; a plain exists would follow it and also say false for
  // a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_symlink(trash() / "files/linked"));
  EXPECT_TRUE(fs::exists(target / "SKILL.md"));
}

// The refused path stands last, after two valid ones. Both are still there afterwards, so the
// whole list is checked before the first move.
TEST_F(SkillTrash, ARefusedPathMovesNothing) {
  const fs::path a = skill(home() / ".agents/skills/a");
  const fs::path b = skill(home() / ".agents/skills/b");
  for (const fs::path& refused : {home(), project(), fs::path("relative/skills/a"), home() / ".agents/skills/gone"}) {
    const auto result = trash_skill_folders({a, b, refused}, env());
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().message(), "not a skill folder: " + refused.string());
    EXPECT_TRUE(fs::exists(a / "SKILL.md"));
    EXPECT_TRUE(fs::exists(b / "SKILL.md"));
  }
  // Not even the Trash folder was created, which shows that no move was attempted.
  EXPECT_FALSE(fs::exists(trash()));
  EXPECT_TRUE(trash_skill_folders({}, env()));
}

TEST_F(SkillTrash, AFailedMoveDeletesNothing) {
  const fs::path b = home() / ".agents/skills/b";
  const fs::path c = skill(home() / ".agents/skills/c");
  const fs::path d = skill(home() / ".agents/skills/d");
  // A folder that left after the check: the cause comes from GIO.
  auto gone = move_to_desktop_trash(b);
  // This calls the move directly with a folder that was never made, because trash_skill_folders
  // would refuse it earlier with its own message.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "could not move " + b.string() + " to the Trash: No such file or directory");

  // A Trash that cannot be made fails the move and keeps the folders.
  write_text(trash(), "not a folder");
  // A regular file now sits where the Trash folder belongs, so GIO cannot create it. The first
  // move fails, the error names c, and both folders stay.
  const auto blocked = trash_skill_folders({c, d}, env());
  ASSERT_FALSE(blocked);
  const std::string prefix = "could not move " + c.string() + " to the Trash: ";
  EXPECT_TRUE(blocked.error().message().starts_with(prefix)) << blocked.error().message();
  // The cause is worded by GIO, so the test only asks that some text follows the prefix.
  EXPECT_GT(blocked.error().message().size(), prefix.size());
  EXPECT_EQ(read_text(c / "SKILL.md"), "---\nname: x\n---\n");
  EXPECT_TRUE(fs::exists(d / "SKILL.md"));
}

}  // namespace
}  // namespace orvo::catalogs
