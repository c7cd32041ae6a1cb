/*
 * Runs the real daemon against a private home and checks its exit code, its stderr and the
 * settings files it leaves. Each test first lays out the files (broken content, an empty object, a
 * directory in the file's place, or a file in the older location) and then calls start(). That
 * call waits for the process to end and its stderr to close, so the checks after it read a settled
 * state.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Compared byte for byte: two-space indentation, empty lists on one line and no newline at the
// end.
constexpr std::string_view kDefaults =
    "{\n  \"computer_use_enabled\": false,\n  \"computer_use_allowed_apps\": [],\n  \"disabled_providers\": []\n}";

// A rewrite replaces the file, so its inode changes even for the same bytes.
ino_t inode(const fs::path& path) {
  struct stat st {};
  // 0 stands for a failed stat, so two equal results prove an untouched file only together with a
  // check that the file is there.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

fs::path settings_path(const TempHome& home) { return home.home() / ".tindlewharf" / "settings.json"; }
fs::path legacy_path(const TempHome& home) { return home.data() / "Tindlewharf" / "settings.json"; }

// The names of the settings file and its set-aside copies.
std::vector<std::string> settings_folder(const TempHome& home) {
  std::vector<std::string> names;
  // directory_iterator throws on a missing folder; here a missing folder counts as one without
  // settings files.
  if (!fs::exists(settings_path(home).parent_path())) return names;
  // app.json beside them is the task state's, written when it is missing.
  for (const auto& entry : fs::directory_iterator(settings_path(home).parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json")) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorted, the plain name comes before its longer copies, so
  // index 0 is the live file.
  std::sort(names.begin(), names.end());
  return names;
}

struct Outcome {
  // Stays -1 when no exit code arrives in time, which matches neither the 0 nor the 1 that the
  // tests expect.
  int exit_code = -1;
  std::string err;
};

// Starts the daemon, which loads its settings after the ready line; the
// parent pid 0 ends it right after start-up.
Outcome start(const TempHome& home) {
  DaemonProcess daemon(home, {.args = {"--parent-pid", "0"}});
  Outcome run;
  run.exit_code = daemon.wait_exit().value_or(-1);
  // The text is complete only once the pipe has closed; read earlier, it could lack the last
  // lines.
  EXPECT_TRUE(daemon.err().wait_closed(Clock::now() + kWait));
  run.err = daemon.err().text();
  return run;
}

TEST(SettingsStartup, InvalidSettingsAreSetAsideReportedAndReplacedByTheDefaults) {
  // The column is that of the last character read when the error shows. In the third case the key
  // and colon fill columns 2 to 24 and null fills 25 to 28, hence 28; in the last one the closing
  // quote of "Claude" is column 31.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"computer_use_enabled":null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"disabled_providers":[],"disabled_providers":[]})",
       "duplicate field `disabled_providers` at line 1 column 45"},
      {R"({"disabled_providers":["Claude"]})",
       "unknown variant `Claude`, expected one of `amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, "
       "`openCode`, `grok`, `kimi`, `ohMyPi`, `pi` at line 1 column 31"},
  };
  for (const auto& [content, error] : cases) {
    TempHome home;
    write_text(settings_path(home), content);
    Outcome run = start(home);
    EXPECT_EQ(run.exit_code, 0) << content;

    auto names = settings_folder(home);
    // Fatal, because names[1] is read below.
    ASSERT_EQ(names.size(), 2u) << content;
    EXPECT_EQ(names[0], "settings.json");
    EXPECT_TRUE(std::regex_match(names[1], std::regex("settings\\.json\\.corrupt-[0-9a-f]{32}"))) << names[1];
    const fs::path moved = settings_path(home).parent_path() / names[1];
    EXPECT_EQ(read_text(moved), content);
    EXPECT_EQ(read_text(settings_path(home)), kDefaults) << content;
    // The daemon picks the suffix of the copy, so the expected message is built from the name
    // found in the folder.
    EXPECT_EQ(run.err, "Orvo daemon moved invalid settings to " + moved.string() + ": " + error + "\n");
  }
}

// Missing keys are no error, and the file is not filled up with the defaults either.
TEST(SettingsStartup, AnEmptyObjectLoadsAndIsNotRewritten) {
  TempHome home;
  write_text(settings_path(home), "{}");
  const ino_t before = inode(settings_path(home));
  Outcome run = start(home);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_text(settings_path(home)), "{}");
  EXPECT_EQ(inode(settings_path(home)), before);
  EXPECT_EQ(settings_folder(home), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStartup, AnUnreadableSettingsFileEndsTheStart) {
  TempHome home;
  // A directory at the file's path makes the read itself fail. Unlike invalid content, which is
  // set aside with exit code 0, this ends the daemon with 1.
  fs::create_directories(settings_path(home));
  Outcome run = start(home);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Error: could not load daemon settings\n\nCaused by:\n    Is a directory (os error 21)\n");
}

// Known settings come first, with defaults for the two that the older file lacks. The unknown key
// "keep" is carried over with its inner order, b before a, while theme, language,
// analytics_enabled and favorite_models are dropped.
TEST(SettingsStartup, TheOlderLocationIsMovedWithoutTheApplicationsKeys) {
  TempHome home;
  const std::string legacy =
      R"({"theme":"dark","keep":{"b":1,"a":[true]},"language":"english","analytics_enabled":false,)"
      R"("favorite_models":[],"disabled_providers":["codex"]})";
  write_text(legacy_path(home), legacy);
  Outcome run = start(home);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_text(settings_path(home)),
            "{\n  \"computer_use_enabled\": false,\n  \"computer_use_allowed_apps\": [],\n"
            "  \"disabled_providers\": [\n    \"codex\"\n  ],\n  \"keep\": {\n    \"b\": 1,\n    \"a\": [\n"
            "      true\n    ]\n  }\n}");
  // The older file stays as it was; its content is copied, not moved.
  EXPECT_EQ(read_text(legacy_path(home)), legacy);
}

TEST(SettingsStartup, AnInvalidOlderFileGivesTheDefaultsSilently) {
  TempHome home;
  write_text(legacy_path(home), R"({"disabled_providers":["Claude"]})");
  // The first start writes no settings file, so the second meets the same older file and must be
  // just as silent.
  for (int start_count = 0; start_count < 2; ++start_count) {
    Outcome run = start(home);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(settings_folder(home), std::vector<std::string>{});
  }
  EXPECT_EQ(read_text(legacy_path(home)), R"({"disabled_providers":["Claude"]})");
}

}  // namespace
}  // namespace orvo::e2e
