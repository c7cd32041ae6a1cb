/*
 * Checks where the projectless root lies and which paths count as belonging to it. The containment
 * tests run tables of literal paths through is_within_projectless_root and is_dated_path_under;
 * none of these paths is created, so the answers must come from the text alone.
 */
#include "workspace/projectless_root.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/store/store_home.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;

TEST(ProjectlessRoot, IsTheProjectsFolderOfTheConfigurationFolder) {
  test_support::Home home;
  EXPECT_EQ(default_projectless_root(home.env()), home.config / "projects");
  // Fixed for the run: every call gives the first value.
  EXPECT_EQ(projectless_root(), projectless_root());
}

TEST(ProjectlessRoot, ContainmentIsLexical) {
  const fs::path root = "/home/u/.tindlewharf/projects";
  struct Case {
    const char* path;
    bool inside;
  };
  // Besides the root and what lies below it, the root's parent and day-shaped folders beside the
  // root count as inside. Only the shape of a date matters, so 9999-99-99 passes and 2024-5-31
  // fails. Doubled slashes and single dots are ignored, but ".." is not resolved:
  // projects/../elsewhere still begins with the root's components.
  const std::vector<Case> cases = {
      {"/home/u/.tindlewharf/projects", true},
      {"/home/u/.tindlewharf/projects/2026-01-02/task", true},
      {"/home/u//.tindlewharf///projects/", true},
      {"/home/u/./.tindlewharf/projects/a/.", true},
      {"/home/u/.TINDLEWHARF/projects/a", false},
      {"/home/u/.tindlewharf/projects/../elsewhere", true},
      {"/home/u/.tindlewharf", true},
      {"/home/u/.tindlewharf/", true},
      {"/home/u/.tindlewharf/2024-05-31", true},
      {"/home/u/.tindlewharf/2024-05-31/a/b", true},
      {"/home/u/.tindlewharf/9999-99-99/a", true},
      {"/home/u/.tindlewharf/2024-5-31/a", false},
      {"/home/u/.tindlewharf/2024-05-31x/a", false},
      {"/home/u/.tindlewharf/worktrees/a", false},
      {"/home/u/.tindlewharf/2024_05_31", false},
      {"/home/u", false},
      {"/home/u/work/project", false},
      {"/", false},
      {"home/u/.tindlewharf/projects/a", false},
      {"./home/u/.tindlewharf/projects", false},
      {"projects", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within_projectless_root(c.path, root), c.inside) << c.path;
    // Without a root nothing is inside, whatever the path.
    EXPECT_FALSE(is_within_projectless_root(c.path, std::nullopt)) << c.path;
  }
}

TEST(ProjectlessRoot, DatedPathUnderABase) {
  struct Case {
    const char* path;
    const char* base;
    bool dated;
  };
  // The base itself counts as dated; below it, the first component must have the day shape, and
  // deeper ones are free. Path and base must both be absolute or both relative, so a/b/2024-05-31
  // is not under /a/b.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b/", true},
      {"a/b", "a/b", true},
      {"./a", "./a", true},
      {"/a/b/2024-05-31", "/a/b", true},
      {"/a/b/2024-05-31/deeper/x", "/a/b", true},
      {"/a/b/2024-05-3", "/a/b", false},
      {"/a/b/2024-05-31/..", "/a/b", true},
      {"/a/c/2024-05-31", "/a/b", false},
      {"a/b/2024-05-31", "/a/b", false},
      {"/a", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dated_path_under(c.path, c.base), c.dated) << c.path << " under " << c.base;
}

}  // namespace
}  // namespace orvo::workspace
