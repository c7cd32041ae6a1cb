/*
 * Checks two views of a project's folder: a flat, capped list of files and folders, and a tree
 * that opens just the folders asked for. The flat tests build a git repository or a plain
 * temporary folder, call list_project_files and compare through paths(); one test feeds
 * project_file_entries directly, which isolates the folder and sorting rules. The tree tests share
 * a fixture whose list() runs list_tree and whose rows() turns entries into short strings.
 */
#include "workspace/project_files.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::workspace {
namespace {

namespace fs = std::filesystem;
using test_support::GitRepo;
using test_support::TempDir;
using test_support::write_text;

// "path" for files, "path/" for folders, in answer order.
std::vector<std::string> paths(const std::vector<protocol::ProjectFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    // A mismatch is recorded without ending the loop, so a test comparing through this helper also
    // checks that is_dir agrees with the trailing slash.
    EXPECT_EQ(entry.is_dir, entry.path.ends_with('/')) << entry.path;
    out.push_back(entry.path);
  }
  return out;
}

using Paths = std::vector<std::string>;

TEST(ListProjectFiles, GitsListWithImpliedFoldersShallowFirst) {
  GitRepo repo;
  repo.write("src/notes.txt", "n");
  repo.write("src/ui/layout.txt", "l");
  // A committed file under build/ stays listed because git's answer decides here; the plain walk
  // tested below drops that name.
  repo.write("build/committed.txt", "b");
  repo.write(".gitignore", "ignored.log\n");
  repo.commit_all("files");
  repo.write("ignored.log", "i");
  repo.write("untracked.txt", "u");
  // Depth sorts first, then bytes, so README.md precedes build/ (capitals have lower byte values).
  // README.md is not written by this test, so the fixture has to supply it.
  EXPECT_EQ(paths(list_project_files(repo.root(), 100)),
            (Paths{".gitignore", "README.md", "build/", "src/", "untracked.txt", "build/committed.txt",
                   "src/notes.txt", "src/ui/", "src/ui/layout.txt"}));
  EXPECT_TRUE(list_project_files(repo.root(), 0).empty());
}

TEST(ListProjectFiles, CapCountsGitsFilesThenCutsTheSortedList) {
  GitRepo repo;
  repo.write("deep/x/y.txt", "y");
  repo.write("top.txt", "t");
  repo.commit_all("files");
  // git's order: README.md, deep/x/y.txt, top.txt; the first two imply
  // deep/ and deep/x/, and the shallow entries win the cut.
  EXPECT_EQ(paths(list_project_files(repo.root(), 2)), (Paths{"README.md", "deep/"}));
  // Three files give five sorted entries: README.md, deep/, top.txt, deep/x/, deep/x/y.txt. The
  // cut keeps the first three.
  EXPECT_EQ(paths(list_project_files(repo.root(), 3)), (Paths{"README.md", "deep/", "top.txt"}));
}

TEST(ListProjectFiles, OutsideARepositoryTheWalkSkipsHiddenAndBuildNames) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // build is a plain file here while out, dist and target are folders, so the name rule is tried
  // on both kinds.
  for (const char* file : {"keep.txt", ".env", ".vscode/settings.json", "out/a", "dist/a", "build", "target/a",
                           "vendor/a", "__pycache__/a", "node_modules/a", "src/main.c"}) {
    write_text(root / file, "x");
  }
  std::string deep = "src";
  // Leaves an f.txt in each of d1 to d9. The one in d7 sits in the eighth folder below the root
  // and must be listed; the one in d8 sits in the ninth.
  for (int level = 1; level <= 9; ++level) {
    deep += "/d" + std::to_string(level);
    write_text(root / deep / "f.txt", "x");
  }
  // Folder links are followed and their content is reported under the link's name, hence
  // linked/f.txt for the file stored in src/d1.
  fs::create_directory_symlink(root / "src" / "d1", root / "linked");
  auto listed = paths(list_project_files(root, 1000));
  for (const char* present : {"keep.txt", "src/main.c", "linked/", "linked/f.txt", "src/d1/d2/d3/d4/d5/d6/d7/f.txt"}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), present), listed.end()) << present;
  }
  for (const auto& path : listed) {
    for (const char* skipped : {".env", ".vscode", "out", "dist", "build", "target", "vendor", "__pycache__",
                                "node_modules"}) {
      // The added slash limits the match to a whole first component, so a name that merely begins
      // with "out" would not count.
      EXPECT_FALSE(path == skipped || path.starts_with(std::string(skipped) + "/")) << path;
    }
  }
  // Nine levels below the root is past the walk's depth.
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "src/d1/d2/d3/d4/d5/d6/d7/d8/f.txt"), listed.end());
  EXPECT_TRUE(list_project_files(root, 0).empty());
}

TEST(ListProjectFiles, ALinkToTheFilesystemRootStillStopsAtTheCap) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // The filesystem root contains this temporary folder, so the link leads back to itself and the
  // cap has to end the walk. Content differs between machines, so the test checks size alone.
  fs::create_directory_symlink("/", root / "everything");
  auto listed = list_project_files(root, 40);
  EXPECT_LE(listed.size(), 40u);
  EXPECT_FALSE(listed.empty());
}

TEST(ListProjectFiles, AMissingRootGivesNothing) {
  EXPECT_TRUE(list_project_files("/nonexistent/orvo/root", 100).empty());
}

TEST(ProjectFileEntries, FoldersComeOnceAndSortByDepthThenBytes) {
  // Three inputs imply b/, yet it appears once. a.txt precedes a/ because '.' (0x2e) is below '/'
  // (0x2f): the trailing slash takes part in the comparison.
  EXPECT_EQ(paths(project_file_entries({"b/z.txt", "a/y.txt", "b/c/x.txt", "a.txt", "b/a.txt"}, 100)),
            (Paths{"a.txt", "a/", "b/", "a/y.txt", "b/a.txt", "b/c/", "b/z.txt", "b/c/x.txt"}));
}

class Tree : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so dir must stay declared before it.
  fs::path root = fs::canonical(dir.path());
  std::vector<protocol::FileTreeEntry> list(const std::vector<fs::path>& expanded) {
    std::vector<protocol::FileTreeEntry> out;
    // The empty relative path and depth 0 stand for the root itself, so its direct children get
    // depth 0.
    list_tree(root, {}, 0, ExpandedPaths(expanded), out);
    return out;
  }
  static std::vector<std::string> rows(const std::vector<protocol::FileTreeEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(std::to_string(e.depth) + " " + e.relative_path + (e.is_dir ? "/" : "") +
                    (e.expanded ? " +" : ""));
    }
    return out;
  }
};

TEST_F(Tree, FoldersFirstThenCaseBlindNamesHidingOnlyGit) {
  for (const char* folder : {"Zeta", "alpha", ".git/objects", ".github", "node_modules"}) {
    fs::create_directories(root / folder);
  }
  // The literal is split after \x89 because the following c is a hex digit and would be read as
  // part of the escape.
  for (const char* file : {"Beta.txt", "apple.txt", ".env", "\xc3\x89" "cole.txt", "ecole.txt"}) {
    write_text(root / file, "x");
  }
  // Unlike the flat walk, the tree shows .env and node_modules. Case is ignored for ASCII letters,
  // but the accented capital starts with byte 0xc3 and lands after ecole.txt.
  EXPECT_EQ(rows(list({})), (std::vector<std::string>{"0 .github/", "0 alpha/", "0 node_modules/", "0 Zeta/",
                                                      "0 .env", "0 apple.txt", "0 Beta.txt", "0 ecole.txt",
                                                      "0 \xc3\x89" "cole.txt"}));
}

TEST_F(Tree, ExpandedFoldersFollowTheirParentsComparedByComponents) {
  write_text(root / "src" / "ui" / "layout.txt", "x");
  write_text(root / "src" / "main.c", "x");
  write_text(root / "top.txt", "x");
  fs::create_directory_symlink(root / "src", root / "src-link");
  using Rows = std::vector<std::string>;
  // A backslash separates components here too. The children of an open folder come directly after
  // it, before its siblings.
  EXPECT_EQ(rows(list({"src", "src\\ui"})),
            (Rows{"0 src/ +", "1 src/ui/ +", "2 src/ui/layout.txt", "1 src/main.c", "0 src-link", "0 top.txt"}));
  // Dots and repeated slashes do not matter. Asking for src-link changes nothing, since a folder
  // link is a plain row that does not open.
  EXPECT_EQ(rows(list({"./src/", "src//ui", "src-link"})),
            (Rows{"0 src/ +", "1 src/ui/ +", "2 src/ui/layout.txt", "1 src/main.c", "0 src-link", "0 top.txt"}));
  // An open folder inside a closed one stays out of sight.
  EXPECT_EQ(rows(list({"src/ui"})), (Rows{"0 src/", "0 src-link", "0 top.txt"}));
  // Matching is case-sensitive although sorting is not.
  EXPECT_EQ(rows(list({"Src", "SRC/UI"})), (Rows{"0 src/", "0 src-link", "0 top.txt"}));
  EXPECT_EQ(rows(list({"/src"})), (Rows{"0 src/", "0 src-link", "0 top.txt"}));

  auto entries = list({"src"});
  EXPECT_EQ(entries[1].absolute_path, root / "src" / "ui");
  EXPECT_EQ(entries[1].name, "ui");
}

TEST_F(Tree, AMissingRootGivesNothing) {
  std::vector<protocol::FileTreeEntry> out;
  list_tree(root / "missing", {}, 0, ExpandedPaths(), out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvo::workspace
