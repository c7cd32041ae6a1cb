/*
 * Pins down the text rules for colon-separated path lists: splitting, joining, comparing, removing
 * duplicates and appending to a folder. Quotes and semicolons are ordinary characters, so an entry
 * holding a colon cannot be written and joining refuses it.
 */
#include "platform/path_list.hpp"

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

using Entries = std::vector<std::string>;

TEST(PathList, SplitsAtColonsKeepingEmptyEntries) {
  struct Case {
    std::string value;
    Entries entries;
  };
  const Case cases[] = {
      {"", {""}},
      {"/a", {"/a"}},
      {"/a::/b", {"/a", "", "/b"}},
      {"/a:", {"/a", ""}},
      {":", {"", ""}},
      {"\"/a:b\"", {"\"/a", "b\""}},
      {"/a;b", {"/a;b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_list(c.value), c.entries) << c.value;
}

TEST(PathList, JoinsAndRefusesEntriesHoldingColons) {
  EXPECT_EQ(join_path_list({}), "");
  EXPECT_EQ(join_path_list({""}), "");
  EXPECT_EQ(join_path_list({"/a", "", "/b"}), "/a::/b");
  EXPECT_EQ(join_path_list({"/a;b", "/c\"d"}), "/a;b:/c\"d");
  EXPECT_EQ(join_path_list({"/a", "/b:c"}), std::nullopt);
  // The round trip holds starting from text. An empty list also joins to "", which splits into one
  // empty entry, not none.
  for (std::string value : {"", "/a::/b", "/a:", "x:y:z"}) {
    EXPECT_EQ(join_path_list(split_path_list(value)), value);
  }
}

// Repeated slashes and "." components are ignored, but ".." is not resolved: if /a is a symlink,
// /a/.. need not be /.
TEST(PathList, ComparesPathsByComponents) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a", "/a/", true},
      {"/a", "/a/./", true},
      {"/a", "//a", true},
      {"/a/b", "/a//b/.", true},
      {"./a", "a", true},
      {"", ".", true},
      {"/", "//", true},
      {"/a", "a", false},
      {"/a/../b", "/b", false},
      {"/a/..", "/a", false},
      {"/A", "/a", false},
      {"/a/b", "/a/c", false},
      {"/a b", "/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Duplicates go by components, not spelling: "/a/" and "//a" repeat "/a", and "." repeats the
// earlier "".
TEST(PathList, RemovesLaterDuplicatesKeepingOrder) {
  Entries entries = {"/a", "/b", "/a/", "", "//a", "/c", ".", "/b/./"};
  remove_duplicate_paths(entries);
  EXPECT_EQ(entries, (Entries{"/a", "/b", "", "/c"}));
}

TEST(PathList, JoinsFolderAndText) {
  EXPECT_EQ(join_folder("/home/u", ".bun/bin"), "/home/u/.bun/bin");
  EXPECT_EQ(join_folder("/home/u/", "x"), "/home/u/x");
  EXPECT_EQ(join_folder("", "claude"), "claude");
}

}  // namespace
}  // namespace orvo::platform
