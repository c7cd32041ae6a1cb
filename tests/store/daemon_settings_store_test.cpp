/*
 * Tests how the daemon's settings file is found, loaded and updated. A load reads the current path
 * and turns to an older location when that file is missing; invalid content is moved aside,
 * reported through a callback and replaced by the defaults. An update writes the file first and
 * changes the copy in memory only if that worked, so the two agree even after a failure or under
 * concurrent updates. Most tests use a fixture with both paths in a temporary folder and compare
 * the exact text on disk.
 */
#include "store/daemon_settings_store.hpp"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "store/paths.hpp"
#include "json/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using protocol::DaemonSettings;
using protocol::ProviderKind;

// The member for provider binary overrides is missing here because it is written only when there
// are any.
constexpr std::string_view kDefaultsText =
    "{\n  \"computer_use_enabled\": false,\n  \"computer_use_allowed_apps\": [],\n  \"disabled_providers\": []\n}";

// Matches by prefix because the rest of the name varies. The folder has to exist, since
// directory_iterator throws otherwise.
std::vector<fs::path> corrupt_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) out.push_back(entry.path());
  }
  return out;
}

TEST(StorePaths, FollowTheKnownFolders) {
  std::map<std::string, std::string> vars = {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}};
  // Refers to vars instead of copying it, so the map has to outlive every use of this lookup.
  platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  auto database = locate_task_database(env);
  ASSERT_TRUE(database);
  EXPECT_EQ(*database, "/d/Tindlewharf/app.db");
  // XDG_CONFIG_HOME is set to /c, yet the settings path is built from HOME. Only the database
  // follows its XDG variable.
  EXPECT_EQ(locate_daemon_settings(env), fs::path("/h/.tindlewharf/settings.json"));
  EXPECT_EQ(legacy_daemon_settings_path(*database), "/d/Tindlewharf/settings.json");
  // A bare file name has no parent folder, so the older path falls back to the current one.
  EXPECT_EQ(legacy_daemon_settings_path("app.db"), "./settings.json");
}

// A settings path under the configuration folder and the older location in
// the data folder, both in a temporary folder; notices are collected.
class SettingsFiles : public ::testing::Test {
 protected:
  fs::path settings_path() const { return dir_.path() / "config" / "settings.json"; }
  fs::path legacy_path() const { return dir_.path() / "data" / "settings.json"; }

  Result<DaemonSettingsStore> load() {
    // Each notice is copied into a string, because a string_view does not own the text it shows.
    return load_daemon_settings(settings_path(), legacy_path(),
                                [this](std::string_view line) { notices_.emplace_back(line); });
  }

  test_support::TempDir dir_;
  std::vector<std::string> notices_;
};

TEST_F(SettingsFiles, InvalidFilesAreSetAsideAndReplacedByTheDefaults) {
  // The last case has one object around 127 arrays, which makes 128 levels, one too many. The next
  // test loads 126 arrays, or 127 levels, without complaint.
  const std::pair<std::string, std::string> cases[] = {
      {"grant without appName", R"({"computer_use_allowed_apps":[{"bundleId":"b"}]})"},
      {"characters after the object", "{} x"},
      {"another type at the top", "[]"},
      {"128 levels", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}"},
  };
  for (const auto& [name, text] : cases) {
    write_text(settings_path(), text);
    notices_.clear();
    auto store = load();
    ASSERT_TRUE(store) << name << ": " << store.error().diagnostic();
    EXPECT_EQ(store->copy(), DaemonSettings{}) << name;
    EXPECT_EQ(read_text(settings_path()), kDefaultsText) << name;
    auto moved = corrupt_files(settings_path().parent_path());
    ASSERT_EQ(moved.size(), 1u) << name;
    // The moved file keeps the invalid text byte for byte, so nothing the user wrote is lost.
    EXPECT_EQ(read_text(moved[0]), text) << name;
    ASSERT_EQ(notices_.size(), 1u) << name;
    EXPECT_TRUE(notices_[0].starts_with("Orvo daemon moved invalid settings to " + moved[0].string() + ": "))
        << notices_[0];
    // Removed so that the next case again finds exactly one file set aside.
    fs::remove(moved[0]);
  }
}

TEST_F(SettingsFiles, ValidFilesLoadWithoutBeingRewritten) {
  // The other side of the nesting limit: one object and 126 arrays make 127 levels.
  const std::string deep = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string with_ui_keys = R"({"theme":"dark","language":"japanese","disabled_providers":["pi"],"z":1})";
  // An extra member in a grant is tolerated, while the missing appName in the test above makes the
  // whole file invalid.
  const std::string extra_grant_member = R"({"computer_use_allowed_apps":[{"bundleId":"b","appName":"n","t":1}]})";
  for (const auto& text : {deep, with_ui_keys, extra_grant_member}) {
    write_text(settings_path(), text);
    auto store = load();
    ASSERT_TRUE(store) << text;
    EXPECT_EQ(read_text(settings_path()), text);
    EXPECT_TRUE(notices_.empty());
  }
  // The application's keys stay on disk but not in memory.
  write_text(settings_path(), with_ui_keys);
  auto store = load();
  ASSERT_TRUE(store);
  DaemonSettings want;
  want.disabled_providers = {ProviderKind::pi};
  // Only "z" ends up among the other keys. The theme and language members are left out, though the
  // file still has them.
  want.other_keys = {{"z", json::Value(1)}};
  EXPECT_EQ(store->copy(), want);
}

TEST_F(SettingsFiles, AMissingFileWithoutAnOlderOneWritesNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->copy(), DaemonSettings{});
  EXPECT_FALSE(fs::exists(settings_path().parent_path()));
}

TEST_F(SettingsFiles, ReadFailuresOtherThanNotFoundFailTheLoad) {
  // The current path does not exist yet, so the load goes on to the older one and meets a folder
  // where it expects a file.
  fs::create_directories(legacy_path());
  auto legacy = load();
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), "Is a directory (os error 21)");
  fs::create_directories(settings_path());
  auto current = load();
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(), "Is a directory (os error 21)");
}

TEST_F(SettingsFiles, AFailedWriteAfterARecoveryFailsTheLoad) {
  write_text(settings_path(), "");
  // The empty settings file is invalid and gets moved aside, but this folder blocks the temporary
  // file through which the defaults would be written.
  fs::create_directories(settings_path().parent_path() / "settings.json.tmp");
  auto store = load();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Is a directory (os error 21)");
  // The invalid file stays set aside although the load failed, so its text is still there.
  EXPECT_EQ(corrupt_files(settings_path().parent_path()).size(), 1u);
}

// Gives two of the named settings values other than the defaults, so a lost field would show up in
// comparisons. The keys are moved out of the parameter, which is the function's own copy.
DaemonSettings settings_with_keys(std::vector<std::pair<std::string, json::Value>> keys) {
  DaemonSettings s;
  s.computer_use_enabled = true;
  s.provider_binary_overrides = {{ProviderKind::claude, "/opt/claude"}};
  for (auto& [k, v] : keys) s.other_keys.emplace(std::move(k), std::move(v));
  return s;
}

TEST_F(SettingsFiles, UpdatesWriteOtherKeysAfterTheFourAndDropOnesNotSentAgain) {
  DaemonSettingsStore store(settings_path(), {});
  auto first = settings_with_keys({{"zeta", json::Value(1)}, {"Beta", json::Value("b")}, {"alpha", json::Value()},
                                   {"theme", json::Value("dark")}});
  ASSERT_TRUE(update_daemon_settings(store, first));
  // Other keys come in byte order, so the capital in "Beta" puts it before "alpha". A null value
  // is written, while "theme" is dropped both here and from the copy in memory.
  EXPECT_EQ(read_text(settings_path()),
            "{\n  \"computer_use_enabled\": true,\n  \"computer_use_allowed_apps\": [],\n"
            "  \"disabled_providers\": [],\n  \"provider_binary_overrides\": {\n    \"claude\": \"/opt/claude\"\n"
            "  },\n  \"Beta\": \"b\",\n  \"alpha\": null,\n  \"zeta\": 1\n}");
  first.other_keys.erase("theme");
  EXPECT_EQ(store.copy(), first);

  // An update replaces everything, so keys which are not sent again vanish.
  ASSERT_TRUE(update_daemon_settings(store, DaemonSettings{}));
  EXPECT_EQ(read_text(settings_path()), kDefaultsText);
  EXPECT_EQ(store.copy(), DaemonSettings{});
}

TEST_F(SettingsFiles, AFailedUpdateKeepsThePreviousSettingsInMemoryAndOnDisk) {
  DaemonSettingsStore store(settings_path(), {});
  auto previous = settings_with_keys({{"k", json::Value(2)}});
  ASSERT_TRUE(update_daemon_settings(store, previous));
  const std::string before = read_text(settings_path());
  // Blocks the temporary file only now, because the first update had to succeed to provide the
  // earlier state.
  fs::create_directories(settings_path().parent_path() / "settings.json.tmp");
  auto failed = update_daemon_settings(store, DaemonSettings{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(failed.error().chain().size(), 1u);
  // Memory must still match the file, so the new settings may be taken over only once the write
  // has succeeded.
  EXPECT_EQ(store.copy(), previous);
  EXPECT_EQ(read_text(settings_path()), before);
}

TEST_F(SettingsFiles, ConcurrentUpdatesLeaveTheFileAndTheMemoryAgreeing) {
  DaemonSettingsStore store(settings_path(), {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        DaemonSettings s;
        // Both keys come from one update, so a file or a copy mixing two writers would show in the
        // comparison below.
        s.other_keys = {{"writer", json::Value(t)}, {"round", json::Value(i)}};
        ASSERT_TRUE(update_daemon_settings(store, s));
        (void)store.copy();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto on_disk = read_daemon_settings_json(read_text(settings_path()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store.copy());
  // Each thread runs its rounds in order, so the very last update is the final round of some
  // thread. That round is always 19, whichever writer it was.
  EXPECT_EQ(store.copy().other_keys.at("round"), json::Value(19));
}

}  // namespace
}  // namespace orvo::store
