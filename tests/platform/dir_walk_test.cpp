/*
 * Exercises folder reading, bounded tree walks and tree removal against real files, links and a
 * FIFO in temporary folders. A DirWalk is opened first and read entry by entry, and its descriptor
 * also serves as the parent for calls that take a name below it. The tree walk tests go through
 * one helper that turns each visit into a string, so that whole walks can be compared. Throughout,
 * a link counts as an entry of its own and is not followed.
 */
#include "platform/dir_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/folder_chain.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ReadNextDirEntry, ListsEachEntryOnceWithItsOwnKindThenStaysAtTheEnd) {
  TempDir dir;
  ASSERT_TRUE(replace_json_file(dir.path() / "file", "12345"));
  fs::create_directory(dir.path() / "folder");
  // The link points to a folder, so the kind expected below can only come from the link itself.
  fs::create_symlink(dir.path() / "folder", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  auto walk = DirWalk::open(dir.path());
  ASSERT_TRUE(walk);
  std::map<std::string, EntryKind> seen;
  while (auto entry = read_next_dir_entry(*walk)) {
    // The emplace fails on a name already seen, which is how a repeated entry is caught.
    EXPECT_TRUE(seen.emplace(entry->name, entry->kind).second) << entry->name;
    if (entry->name == "file") {
      EXPECT_EQ(entry->size, 5u);
    }
  }
  // Comparing the whole map also shows that "." and ".." are not reported.
  EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"fifo", EntryKind::other},
                                                    {"file", EntryKind::file},
                                                    {"folder", EntryKind::directory},
                                                    {"link", EntryKind::symlink}}));
  EXPECT_EQ(walk->fd(), -1);  // closed at the end
  // The descriptor is closed by now, so further reads have to keep answering nullopt.
  EXPECT_EQ(read_next_dir_entry(*walk), std::nullopt);
  EXPECT_EQ(read_next_dir_entry(*walk), std::nullopt);
}

TEST(ReadNextDirEntry, PassesOverAnEntryGoneSinceTheListing) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(replace_json_file(dir.path() / std::to_string(i), "x"));
  auto walk = DirWalk::open(dir.path());
  ASSERT_TRUE(walk);
  auto first = read_next_dir_entry(*walk);
  ASSERT_TRUE(first);
  // The listing is already buffered; each removed name is one the platform
  // can no longer report.
  int removed = 0;
  // Removes the 25 even names and leaves the odd ones.
  for (int i = 0; i < 50; i += 2) removed += fs::remove(dir.path() / std::to_string(i)) ? 1 : 0;
  int rest = 0;
  while (auto entry = read_next_dir_entry(*walk)) {
    EXPECT_TRUE(fs::exists(dir.path() / entry->name)) << entry->name;
    ++rest;
  }
  // One of the 50 entries was read before the removal, so at least 49 - 25 = 24 remain. It is 25
  // if that first entry was itself an even name, hence a lower bound.
  EXPECT_GE(rest, 49 - removed);
}

TEST(DirWalk, OpenAtRefusesALink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  auto parent = DirWalk::open(dir.path());
  ASSERT_TRUE(parent);
  // Both names lead to the same folder, so the link is the only reason for the second call to
  // fail.
  EXPECT_TRUE(DirWalk::open_at(parent->fd(), "real"));
  EXPECT_FALSE(DirWalk::open_at(parent->fd(), "link"));
}

// Every entry listed, with its folder and depth, in walk order.
std::vector<std::string> walked(const fs::path& root, const TreeWalkBounds& bounds, TreeWalkResult* result = nullptr) {
  std::vector<std::string> seen;
  // The callback's result decides whether a folder is entered: "skipped" is recorded, its contents
  // are not. Depth counts from 1 for entries directly in the root, so "c" in root/a/b becomes
  // "a/b/c@3".
  auto walk = walk_tree(root, bounds, [&](const fs::path& folder, const DirEntry& entry, std::size_t depth) {
    seen.push_back((folder / entry.name).lexically_relative(root).string() + "@" + std::to_string(depth));
    return entry.name != "skipped";
  });
  EXPECT_TRUE(walk) << root;
  if (walk && result) *result = *walk;
  return seen;
}

TEST(WalkTree, DepthFirstWithinItsBounds) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a" / "b" / "c" / "d");
  fs::create_directories(root / "skipped" / "inside");
  // A link to an ancestor is listed, never entered.
  fs::create_directory_symlink(root, root / "a" / "loop");

  TreeWalkResult result;
  auto seen = walked(root, {.max_depth = 16, .max_entries = 100}, &result);
  // The order of siblings is up to the file system, so the list is sorted before comparing. "/"
  // sorts before "@", which puts "a/b@2" ahead of "a@1".
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b/c/d@4", "a/b/c@3", "a/b@2", "a/loop@2", "a@1", "skipped@1"}));
  EXPECT_EQ(result.listed, 6u);
  EXPECT_FALSE(result.stopped);
  EXPECT_FALSE(result.too_deep);

  // A folder's entries come before its next sibling's.
  seen = walked(root / "a", {.max_depth = 16, .max_entries = 100});
  // Looks into the list as it is now, unsorted, because the next check is about walk order.
  const auto at = [&](std::string_view name) { return std::ranges::find(seen, name) - seen.begin(); };
  EXPECT_EQ(at("b/c@2"), at("b@1") + 1);

  // Entries at the depth bound are still listed; a/b is not entered, and that sets too_deep.
  seen = walked(root, {.max_depth = 2, .max_entries = 100}, &result);
  std::ranges::sort(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/b@2", "a/loop@2", "a@1", "skipped@1"}));
  EXPECT_TRUE(result.too_deep);

  // Every entry counts against the bound, the folders too.
  seen = walked(root, {.max_depth = 16, .max_entries = 3}, &result);
  // Which three of the six entries come first depends on the file system, so only their number is
  // checked.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(result.listed, 3u);
  EXPECT_TRUE(result.stopped);

  // A root that does not exist is an error, not an empty walk.
  EXPECT_FALSE(walk_tree(dir.path() / "missing", {}, [](auto&&...) { return true; }));
}

// A chain far deeper than the bound costs no more than the bound: the walk
// neither recurses nor opens more folders than its depth.
TEST(WalkTree, AChainOfThousandsOfFolders) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  ASSERT_TRUE(test_support::make_folder_chain(root, 1000));
  TreeWalkResult result;
  // Each level holds one folder, so 64 levels give 64 entries; the entry bound is far too high to
  // be what ends the walk.
  EXPECT_EQ(walked(root, {.max_depth = 64, .max_entries = 100'000}, &result).size(), 64u);
  EXPECT_TRUE(result.too_deep);
  test_support::remove_folder_chain(root);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(RemoveTree, RemovesLinksButNeverTheirTargets) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  // Creates the missing parent folders too, so "outside" needs no call of its own.
  ASSERT_TRUE(replace_json_file(outside / "keep.txt", "keep"));
  const fs::path tree = dir.path() / "tree";
  ASSERT_TRUE(replace_json_file(tree / "a" / "b" / "file", "x"));
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  // Reading the file through its real path shows that neither the folder link nor the file link
  // led the removal outside.
  EXPECT_EQ(read_file(outside / "keep.txt").value(), "keep");
  EXPECT_TRUE(remove_tree(tree));  // already gone: no error

  ASSERT_TRUE(replace_json_file(dir.path() / "plain", "x"));
  auto parent = DirWalk::open(dir.path());
  ASSERT_TRUE(parent);
  // Removal by name below a descriptor expects a folder: a plain file is refused with ENOTDIR.
  auto refused = remove_tree_at(parent->fd(), "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace orvo::platform
