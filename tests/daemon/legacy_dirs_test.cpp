/*
 * Checks how folders under the home, data and config roots are paired with their new names and
 * moved there, using real folders on disk. Each test gets a fresh temporary tree and passes its
 * roots through an injected environment lookup, so they do not come from the real environment. The
 * data pairs come up twice in the list, and the tests for moves and for warnings both lean on that
 * second visit.
 */
#include "daemon/legacy_dirs.hpp"

#include <stdlib.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

namespace fs = std::filesystem;

class LegacyDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen suffix over the six X's, so it needs a writable string rather than
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "orvo-legacy-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ / "home";
    data_ = root_ / "data";
    config_ = root_ / "config";
    // .config must exist beforehand: one test writes a plain file straight into it.
    fs::create_directories(home_ / ".config");
    fs::create_directories(data_);
    fs::create_directories(config_);
  }
  void TearDown() override { fs::remove_all(root_); }

  platform::EnvLookup env() const {
    std::map<std::string, std::string> vars{
        {"HOME", home_}, {"XDG_DATA_HOME", data_}, {"XDG_CONFIG_HOME", config_}};
    // The map is captured by value, so the lookup stays valid after this method returns. A name
    // outside the three gives nullopt, as an unset variable would.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  static void make_dir_with_marker(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "marker") << "kept";
  }

  fs::path root_, home_, data_, config_;
};

TEST_F(LegacyDirs, PairsFollowTheFixedOrder) {
  std::vector<std::pair<fs::path, fs::path>> expected = {
      {home_ / ".orvo", home_ / ".tindlewharf"},
      {home_ / ".config/orvo", home_ / ".config/tindlewharf"},
      {data_ / "Orvo", data_ / "Tindlewharf"},
      {data_ / "Orvo Debug", data_ / "Tindlewharf Debug"},
      {config_ / "Orvo", config_ / "Tindlewharf"},
      {config_ / "Orvo Debug", config_ / "Tindlewharf Debug"},
      {data_ / "Orvo", data_ / "Tindlewharf"},
      {data_ / "Orvo Debug", data_ / "Tindlewharf Debug"},
  };
  std::vector<std::pair<fs::path, fs::path>> actual;
  for (const auto& pair : legacy_dir_pairs(env())) actual.emplace_back(pair.old_dir, pair.new_dir);
  EXPECT_EQ(actual, expected);
}

TEST_F(LegacyDirs, MovesOldFoldersIndependently) {
  make_dir_with_marker(home_ / ".orvo");
  make_dir_with_marker(data_ / "Orvo Debug");
  make_dir_with_marker(config_ / "Orvo");
  // The second visit to the data pair finds the old folder already gone and adds no warning.
  EXPECT_TRUE(migrate_legacy_data_dirs(env()).empty());
  EXPECT_TRUE(fs::exists(home_ / ".tindlewharf/marker"));
  EXPECT_TRUE(fs::exists(data_ / "Tindlewharf Debug/marker"));
  EXPECT_TRUE(fs::exists(config_ / "Tindlewharf/marker"));
  EXPECT_FALSE(fs::exists(home_ / ".orvo"));
  EXPECT_FALSE(fs::exists(data_ / "Orvo Debug"));
}

TEST_F(LegacyDirs, LeavesThingsAloneWhenTheNewFolderExistsOrTheOldIsAFile) {
  make_dir_with_marker(home_ / ".orvo");
  fs::create_directories(home_ / ".tindlewharf");
  std::ofstream(home_ / ".config/orvo") << "a file";
  // An existing target, or a plain file as the source, is skipped silently and not reported.
  EXPECT_TRUE(migrate_legacy_data_dirs(env()).empty());
  EXPECT_TRUE(fs::exists(home_ / ".orvo/marker"));
  EXPECT_FALSE(fs::exists(home_ / ".tindlewharf/marker"));
  EXPECT_TRUE(fs::is_regular_file(home_ / ".config/orvo"));
  EXPECT_FALSE(fs::exists(home_ / ".config/tindlewharf"));
}

TEST_F(LegacyDirs, AFailedMoveInLocalDataWarnsOnEachVisit) {
  // A dangling link cannot be examined, so the move is tried, and rename(2)
  // refuses to put a folder over a non-folder, even for root.
  make_dir_with_marker(data_ / "Orvo");
  fs::create_symlink(root_ / "nowhere", data_ / "Tindlewharf");
  auto warnings = migrate_legacy_data_dirs(env());
  std::string expected = "could not migrate " + (data_ / "Orvo").string() + " to " +
                         (data_ / "Tindlewharf").string() + ": Not a directory (os error 20)";
  // The failed move leaves the old folder in place, so the second visit to the same pair tries
  // again and gives the same text.
  EXPECT_EQ(warnings, (std::vector<std::string>{expected, expected}));
  EXPECT_TRUE(fs::exists(data_ / "Orvo/marker"));
}

}  // namespace
}  // namespace orvo::daemon
