/*
 * Pins the exact text that the state and settings files get on disk, their compact JSON forms, and
 * what a write does to a file already there. A write puts the given record in place of the whole
 * file and merges nothing from the old content; a failed write leaves the old content as it was.
 * The expected texts are compared byte for byte, so key order, indentation and number format are
 * all part of what is held fixed.
 */
#include "store/app_files.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using test_support::squeeze_json;
using namespace protocol;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The fixed id makes the written text predictable. An empty std::function tests false, so state()
// gives the defaults.
AppState state(std::function<void(AppState&)> edit = {}) {
  AppState s;
  s.analytics_id = *Uuid::parse(kId);
  if (edit) edit(s);
  return s;
}

// The head and tail hold the keys that do not vary between the cases. Whole widths keep their
// decimal, as in 252.0.
const std::string kStateHead = std::string("{\n  \"app_state_version\": 1,\n  \"analytics_id\": \"") + kId + "\",\n";
const std::string kStateTail =
    "  \"sidebar_visible\": true,\n  \"right_panel_visible\": false,\n  \"sidebar_width\": 252.0,\n"
    "  \"right_panel_width\": 460.0\n}";

TEST(AppFiles, WriteTheExactTextAndTheCompactTwin) {
  test_support::TempDir dir;
  // The folders do not exist yet: the first write makes them.
  const fs::path app_path = dir.path() / "config" / "app.json";
  const fs::path state_path = dir.path() / "data" / "Tindlewharf" / "state.json";

  struct StateCase {
    const char* name;
    AppState state;
    std::string text;
  };
  // The absent project and session are written as null, while an empty list of model traits leaves
  // its key out altogether.
  const StateCase cases[] = {
      {"no selection, no last model", state(),
       kStateHead + "  \"selected_project\": null,\n  \"selected_session\": null,\n  \"last_provider\": \"codex\",\n" +
           kStateTail},
      {"trait with only provider and model",
       state([](AppState& s) {
         s.selected_session = *Uuid::parse(kId);
         s.last_provider = ProviderKind::claude;
         // The three empty fields are left out of the trait's object, so just provider and model
         // appear.
         s.remembered_model_traits = {{ProviderKind::claude, "opus", {}, {}, {}}};
       }),
       kStateHead + "  \"selected_project\": null,\n  \"selected_session\": \"" + kId +
           "\",\n  \"last_provider\": \"claude\",\n  \"remembered_model_traits\": [\n    {\n"
           "      \"provider\": \"claude\",\n      \"model\": \"opus\"\n    }\n  ],\n" +
           kStateTail},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_app_state_file(state_path, c.state)) << c.name;
    EXPECT_EQ(read_text(state_path), c.text) << c.name;
    // Squeezing the same expected text ties the compact form to the same keys, order and values.
    EXPECT_EQ(app_state_to_compact_json(c.state), squeeze_json(c.text)) << c.name;
  }

  // Unlike the traits in the state file, an empty list of favourites is written as [].
  const std::string app_text =
      "{\n  \"analytics_enabled\": true,\n  \"favorite_models\": [],\n  \"theme\": \"system\",\n"
      "  \"language\": \"system\"\n}";
  ASSERT_TRUE(write_app_settings_file(app_path, AppSettings{}));
  EXPECT_EQ(read_text(app_path), app_text);
  EXPECT_EQ(app_settings_to_compact_json(AppSettings{}), squeeze_json(app_text));
  // The mask drops everything but the nine permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(app_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppFiles, AKeyTheRecordDoesNotCarryIsLostAtTheNextWrite) {
  test_support::TempDir dir;
  const fs::path state_path = dir.path() / "state.json";
  const fs::path app_path = dir.path() / "app.json";
  // Both files start with a key their record has no field for: "extra" here and
  // "computer_use_enabled" below.
  write_text(state_path, std::string(R"({"app_state_version":1,"analytics_id":")") + kId + R"(","extra":true})");
  write_text(app_path, R"({"computer_use_enabled":true,"theme":"dark"})");
  ASSERT_TRUE(write_app_state_file(state_path, state()));
  EXPECT_EQ(read_text(state_path).find("extra"), std::string::npos);
  ASSERT_TRUE(write_app_settings_file(app_path, AppSettings{false, {}, UiTheme::dark, UiLanguage::english}));
  EXPECT_EQ(read_text(app_path),
            "{\n  \"analytics_enabled\": false,\n  \"favorite_models\": [],\n  \"theme\": \"dark\",\n"
            "  \"language\": \"english\"\n}");
}

TEST(AppFiles, AFailedWriteKeepsThePreviousFile) {
  test_support::TempDir dir;
  const fs::path state_path = dir.path() / "state.json";
  ASSERT_TRUE(write_app_state_file(state_path, state()));
  const std::string before = read_text(state_path);
  // A folder under the temporary name makes the write fail before the target is touched. Unlike a
  // folder without write permission, it also stops a test run as root.
  fs::create_directory(dir.path() / "state.json.tmp");
  auto failed = write_app_state_file(state_path, state([](AppState& s) { s.sidebar_visible = false; }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(state_path), before);
}

}  // namespace
}  // namespace orvo::store
