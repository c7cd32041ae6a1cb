#include "platform/dir_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(ReadNextDirEntry, ListsEachEntryOnceWithItsOwnKindThenStaysAtTheEnd) {
  TempDir dir;
  ASSERT_TRUE(replace_json_file(dir.path() / "file", "12345"));
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "folder", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  auto walk = DirWalk::open(dir.path());
  ASSERT_TRUE(walk);
  std::map<std::string, EntryKind> seen;
  while (auto entry = read_next_dir_entry(*walk)) {
    EXPECT_TRUE(seen.emplace(entry->name, entry->kind).second) << entry->name;
    if (entry->name == "file") EXPECT_EQ(entry->size, 5u);
  }
  EXPECT_EQ(seen, (std::map<std::string, EntryKind>{{"fifo", EntryKind::other},
                                                    {"file", EntryKind::file},
                                                    {"folder", EntryKind::directory},
                                                    {"link", EntryKind::symlink}}));
  EXPECT_EQ(walk->fd(), -1);  // closed at the end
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
  for (int i = 0; i < 50; i += 2) removed += fs::remove(dir.path() / std::to_string(i)) ? 1 : 0;
  int rest = 0;
  while (auto entry = read_next_dir_entry(*walk)) {
    EXPECT_TRUE(fs::exists(dir.path() / entry->name)) << entry->name;
    ++rest;
  }
  EXPECT_GE(rest, 49 - removed);
}

TEST(DirWalk, OpenAtRefusesALink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  auto parent = DirWalk::open(dir.path());
  ASSERT_TRUE(parent);
  EXPECT_TRUE(DirWalk::open_at(parent->fd(), "real"));
  EXPECT_FALSE(DirWalk::open_at(parent->fd(), "link"));
}

TEST(RemoveTree, RemovesLinksButNeverTheirTargets) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  ASSERT_TRUE(replace_json_file(outside / "keep.txt", "keep"));
  const fs::path tree = dir.path() / "tree";
  ASSERT_TRUE(replace_json_file(tree / "a" / "b" / "file", "x"));
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");

  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read_file(outside / "keep.txt").value(), "keep");
  EXPECT_TRUE(remove_tree(tree));  // already gone: no error

  ASSERT_TRUE(replace_json_file(dir.path() / "plain", "x"));
  auto parent = DirWalk::open(dir.path());
  ASSERT_TRUE(parent);
  auto refused = remove_tree_at(parent->fd(), "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace orvo::platform
