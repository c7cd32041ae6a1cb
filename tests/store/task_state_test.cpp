/*
 * Checks how a task state is read from the database, app.json and state.json, and what the load
 * writes back. Each test prepares a Home with rows or file texts, takes a TaskStore from it and
 * calls load_task_state, then looks at the returned state, the files on disk and the store's
 * cache. The cache is filled by a successful load and records what is already stored, which later
 * saves compare against. The remaining tests cover the store's paths, the hash function and two
 * helpers that change a TaskState in memory.
 */
#include "store/task_state.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/app_files.hpp"
#include "store/task_database.hpp"
#include "tests/support/file_text.hpp"
#include "tests/store/store_home.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using namespace protocol;

constexpr const char* kTaskA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTaskB = "22222222-2222-4222-8222-222222222222";
constexpr const char* kTaskC = "33333333-3333-4333-8333-333333333333";
constexpr const char* kStateProject = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Put into state.json before a load, so whether it comes back shows if the file was accepted or
// replaced.
constexpr const char* kOldId = "0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d";

using test_support::Home;

// provider, status and updated_at go into the SQL as given, so a test can store values the load
// must refuse, such as a negative time. The model is gpt-5 and the automatic title 'Fix it' in
// each row made here.
std::string task_row(const char* id, const char* provider, const char* status, const char* updated_at,
                     const char* project = kStateProject) {
  return std::string("INSERT INTO sessions VALUES('") + id + "', '" + project + "', 'New task', '" + provider +
         "', 'gpt-5', '" + status + "', 1, " + updated_at + ", NULL, 'Fix it');";
}

std::string state_text(const std::string& body) { return "{\n" + body + "\n}"; }

std::vector<std::string> ids(const TaskState& state) {
  std::vector<std::string> out;
  for (const auto& session : state.sessions) out.push_back(session.id.to_string());
  return out;
}

TEST(TaskStore, PathsLieBesideTheDatabaseAndUnderTheConfigurationFolder) {
  Home home;
  TaskStore store = home.store();
  EXPECT_EQ(store.paths.database_path, home.database);
  EXPECT_EQ(store.paths.state_path, home.state_json);
  EXPECT_EQ(store.paths.app_settings_path, home.app_json);
  EXPECT_EQ(store.paths.legacy_app_settings_paths, std::vector<fs::path>{home.legacy_json});
  EXPECT_EQ(store.paths.blob_store->root(), home.data / "blobs");
  // Taking a store opens no connection; the cache appears with the first successful load.
  EXPECT_FALSE(store.cache);
}

// These are published FNV-1a test values. The hash of the empty string is the starting value
// itself, as no byte is mixed in.
TEST(TaskStore, Fnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(LoadTaskState, FirstStartWritesBothFilesWithTheDefaults) {
  Home home;
  TaskStore store = home.store();
  auto state = load_task_state(store);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE(state->projects.empty());
  EXPECT_TRUE(state->sessions.empty());
  EXPECT_TRUE(state->changed_sessions.empty());

  const std::string app_text =
      "{\n  \"analytics_enabled\": true,\n  \"favorite_models\": [],\n  \"theme\": \"system\",\n"
      "  \"language\": \"system\"\n}";
  EXPECT_EQ(read_text(home.app_json), app_text);
  const std::string id = state->analytics_id.to_string();
  // Compared byte for byte, so member order, the two-space indent, 252.0 written with its decimal
  // and the lack of a final newline are all fixed. Only the id varies from run to run.
  EXPECT_EQ(read_text(home.state_json),
            "{\n  \"app_state_version\": 1,\n  \"analytics_id\": \"" + id +
                "\",\n  \"selected_project\": null,\n  \"selected_session\": null,\n  \"last_provider\": \"codex\",\n"
                "  \"sidebar_visible\": true,\n  \"right_panel_visible\": false,\n  \"sidebar_width\": 252.0,\n"
                "  \"right_panel_width\": 460.0\n}");

  ASSERT_TRUE(store.cache);
  EXPECT_EQ(store.cache->projects_hash, 0u);
  // The cached hashes are taken over the JSON without its layout, not over the indented text in
  // the file, so the file has to be squeezed before the two can be compared.
  EXPECT_EQ(store.cache->app_settings_hash, fnv1a64(test_support::squeeze_json(app_text)));
  EXPECT_EQ(store.cache->app_state_hash, fnv1a64(test_support::squeeze_json(read_text(home.state_json))));
  EXPECT_TRUE(store.cache->written_sessions.empty());
}

// app.json comes first, then the legacy file, then the defaults. The legacy file counts only when
// app.json is missing: a broken app.json is set aside and gives the defaults even with a good
// legacy file present.
TEST(LoadTaskState, ApplicationSettingsSources) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> files;
    UiTheme theme;
    std::string app_json_after;  // empty: the defaults
    int notices;
  };
  const std::string legacy = "{\"theme\":\"dark\",\"computer_use_enabled\":true}";
  const std::string dark_app =
      "{\n  \"analytics_enabled\": true,\n  \"favorite_models\": [],\n  \"theme\": \"dark\",\n"
      "  \"language\": \"system\"\n}";
  const std::string default_app =
      "{\n  \"analytics_enabled\": true,\n  \"favorite_models\": [],\n  \"theme\": \"system\",\n"
      "  \"language\": \"system\"\n}";
  const Case cases[] = {
      {"legacy file only", [&](const Home& h) { write_text(h.legacy_json, legacy); }, UiTheme::dark, dark_app, 0},
      {"app.json wins over the legacy file",
       [&](const Home& h) {
         write_text(h.legacy_json, legacy);
         // The expected text still has the unknown member and the compact layout, which shows that
         // a readable app.json is left as it is and not written out anew.
         write_text(h.app_json, "{\"theme\":\"light\",\"unknown\":[1]}");
       },
       UiTheme::light, "{\"theme\":\"light\",\"unknown\":[1]}", 0},
      {"invalid legacy file gives the defaults",
       [&](const Home& h) { write_text(h.legacy_json, "{\"theme\":\"purple\"}"); }, UiTheme::system, default_app, 0},
      {"empty app.json is set aside", [&](const Home& h) { write_text(h.app_json, ""); }, UiTheme::system,
       default_app, 1},
      {"broken app.json is set aside, the legacy file unread",
       [&](const Home& h) {
         write_text(h.legacy_json, legacy);
         write_text(h.app_json, "{\"theme\":");
       },
       UiTheme::system, default_app, 1},
  };
  for (const auto& c : cases) {
    Home home;
    c.files(home);
    const std::string legacy_before = read_text(home.legacy_json);
    std::vector<std::string> notices;
    TaskStore store = home.store();
    auto state = load_task_state(store, [&](std::string_view line) { notices.emplace_back(line); });
    ASSERT_TRUE(state) << c.name << ": " << state.error().message();
    EXPECT_EQ(state->theme, c.theme) << c.name;
    EXPECT_EQ(read_text(home.app_json), c.app_json_after) << c.name;
    // The legacy file is only ever a source: it is neither changed nor removed, even when its
    // theme was taken over into app.json.
    EXPECT_EQ(read_text(home.legacy_json), legacy_before) << c.name;
    ASSERT_EQ(notices.size(), static_cast<std::size_t>(c.notices)) << c.name;
    if (c.notices == 1) {
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(home.config)) {
        if (entry.path().filename().string().starts_with("app.json.corrupt-")) aside.push_back(entry.path());
      }
      ASSERT_EQ(aside.size(), 1u) << c.name;
      // The prefix has 17 characters and the suffix 32, so the whole name is 49 long.
      EXPECT_EQ(aside[0].filename().string().size(), std::string("app.json.corrupt-").size() + 32) << c.name;
      EXPECT_TRUE(notices[0].starts_with("Orvo daemon moved invalid settings to " + aside[0].string() + ": "))
          << notices[0];
    }
  }
}

TEST(LoadTaskState, UnusableStateFileIsRewrittenWithANewId) {
  // Begins with a comma because it follows a first member in each case. All three values differ
  // from the defaults, so each shows by itself whether the file was used.
  const std::string tail =
      ",\n\"analytics_id\": \"" + std::string(kOldId) + "\", \"sidebar_visible\": false, \"last_model\": \"o3\"";
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"version 1", state_text("\"app_state_version\": 1" + tail), true},
      {"version 2", state_text("\"app_state_version\": 2" + tail), false},
      {"no version", state_text("\"x\": 1" + tail), false},
      {"trailing text", state_text("\"app_state_version\": 1" + tail) + "x", false},
  };
  for (const auto& c : cases) {
    Home home;
    write_text(home.state_json, c.text);
    TaskStore store = home.store();
    auto state = load_task_state(store);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->analytics_id.to_string() == kOldId, c.kept) << c.name;
    // The default is true and the file says false, so false means the file was kept.
    EXPECT_EQ(state->sidebar_visible, !c.kept) << c.name;
    EXPECT_EQ(state->last_model, c.kept ? std::optional<std::string>("o3") : std::nullopt) << c.name;
    if (c.kept) {
      // An accepted file keeps its odd layout byte for byte, so the load did not write it. In the
      // other cases the new text must carry the new id, or the next start would see yet another
      // one.
      EXPECT_EQ(read_text(home.state_json), c.text) << c.name;
    } else {
      EXPECT_NE(read_text(home.state_json).find("\"app_state_version\": 1,\n  \"analytics_id\": \"" +
                                                state->analytics_id.to_string()),
                std::string::npos)
          << c.name;
    }
  }
}

TEST(LoadTaskState, RowsBecomeSummariesAndUnreadableOnesStayInTheDatabase) {
  Home home;
  // The first project id, in braces and capitals, is the same UUID as kStateProject and is
  // accepted. The second has no valid id and the third a negative time, so both are skipped. Of
  // the six tasks three are refused, for the provider Claude with a capital, the status busy and
  // the time -1.
  home.sql(std::string("INSERT INTO projects VALUES('{67E55044-10B1-426F-9247-BB680E5FE0C8}', 'Web', '/src/web', 0, 7);"
                       "INSERT INTO projects VALUES('not-a-uuid', 'Bad', '/bad', 1, 7);"
                       "INSERT INTO projects VALUES('") +
           kTaskC + "', 'Old', '/old', 2, -5);" +
           task_row(kTaskA, "codex", "idle", "300") +
           task_row(kTaskB, "openCode", "failed", "100", "44444444-4444-4444-8444-444444444444") +
           task_row("55555555-5555-4555-8555-555555555555", "Claude", "idle", "50") +
           task_row("66666666-6666-4666-8666-666666666666", "claude", "busy", "60") +
           task_row("77777777-7777-4777-8777-777777777777", "claude", "idle", "-1") +
           "INSERT INTO sessions VALUES('" + kTaskC +
           "', '" + kStateProject + "', 'New task', 'claude', NULL, 'working', 1, 200, 150, NULL);");
  TaskStore store = home.store();
  auto state = load_task_state(store);
  ASSERT_TRUE(state) << state.error().message();

  ASSERT_EQ(state->projects.size(), 1u);
  EXPECT_EQ(state->projects[0], (Project{*Uuid::parse(kStateProject), "Web", "/src/web", 7}));

  // Ordered by updated_at, oldest first: 100, 200, 300. Task B is loaded although its project is
  // not among the stored ones.
  EXPECT_EQ(ids(*state), (std::vector<std::string>{kTaskB, kTaskC, kTaskA}));
  const AgentSession& a = state->sessions[2];
  EXPECT_EQ(a.auto_title, "Fix it");
  EXPECT_EQ(a.model, "gpt-5");
  EXPECT_EQ(a.provider, ProviderKind::codex);
  EXPECT_EQ(a.created_at, 1u);
  EXPECT_EQ(a.updated_at, 300u);
  EXPECT_FALSE(a.last_reply_at);
  EXPECT_FALSE(a.details_loaded);
  EXPECT_EQ(a.runtime_mode, RuntimeMode::full_access);
  EXPECT_EQ(state->sessions[0].provider, ProviderKind::open_code);
  EXPECT_EQ(state->sessions[1].status, SessionStatus::working);
  EXPECT_EQ(state->sessions[1].last_reply_at, 150u);
  EXPECT_FALSE(state->sessions[1].model);
  EXPECT_TRUE(state->changed_sessions.empty());

  ASSERT_TRUE(store.cache);
  // Leaving the refused rows out matters for saving: a save deletes written tasks that the state
  // no longer holds, so listing them here would get them deleted.
  EXPECT_EQ(store.cache->written_sessions,
            (std::unordered_set<Uuid>{*Uuid::parse(kTaskA), *Uuid::parse(kTaskB), *Uuid::parse(kTaskC)}));
  // The load leaves the rows it could not read where they are.
  auto count = store.cache->connection.prepare("SELECT count(*) FROM sessions");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step());
  EXPECT_EQ(count->column_int64(0), 6);
}

TEST(LoadTaskState, SelectedTaskFillsTheMissingModelChoice) {
  Home home;
  home.sql(task_row(kTaskA, "codex", "idle", "300"));
  write_text(home.state_json, state_text(std::string("\"app_state_version\": 1, \"selected_session\": \"") + kTaskA +
                                         "\", \"last_service_tier\": \"fast\""));
  TaskStore store = home.store();
  auto state = load_task_state(store);
  ASSERT_TRUE(state);
  // The file names no model, so the one of the selected task is used; the service tier the file
  // does give stays as it is.
  EXPECT_EQ(state->last_model, "gpt-5");
  EXPECT_EQ(state->last_service_tier, "fast");
  // The task is still a summary, so its lack of messages proves nothing and the selection is kept.
  EXPECT_EQ(app_state_from_task_state(*state).selected_session, Uuid::parse(kTaskA).value());

  // A selection naming no stored task stays in memory but is not written.
  state->selected_session = *Uuid::parse(kTaskB);
  EXPECT_FALSE(app_state_from_task_state(*state).selected_session);
  // Nor is one naming an opened task with nothing in it.
  state->selected_session = *Uuid::parse(kTaskA);
  state->sessions[0].details_loaded = true;
  EXPECT_FALSE(app_state_from_task_state(*state).selected_session);
}

TEST(LoadTaskState, FailuresLeaveTheCacheAlone) {
  Home home;
  // Opening a folder succeeds on Linux but reading it fails with EISDIR, which is neither a
  // missing file nor broken JSON, so the load must give up and not fall back to defaults.
  fs::create_directories(home.app_json);  // a folder where app.json should be
  TaskStore store = home.store();
  auto state = load_task_state(store);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().os_code(), EISDIR);
  EXPECT_FALSE(store.cache);
  // The load stops before state.json is created, so a failed first start leaves no half-made set
  // of files.
  EXPECT_FALSE(fs::exists(home.state_json));
}

// Nothing checks for an existing id: the vector gets a second record, while the set of changed ids
// naturally holds the id once.
TEST(TaskState, AddingATaskTwiceKeepsBothRecords) {
  TaskState state;
  AgentSession task;
  task.id = *Uuid::parse(kTaskA);
  add_session_to_task_state(state, task);
  add_session_to_task_state(state, task);
  EXPECT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.changed_sessions, std::unordered_set<Uuid>{task.id});
}

TEST(TaskState, NormalizingMarksTasksWhoseStoredCopyChanges) {
  TaskState state;
  AgentSession untouched;
  untouched.id = *Uuid::parse(kTaskA);
  AgentSession replied = untouched;
  replied.id = *Uuid::parse(kTaskB);
  AgentTurn turn;
  // The last reply time is missing and gets filled in from this turn, 40. That alters what should
  // be stored, so the task is marked; the one without turns gains nothing and stays unmarked.
  turn.started_at = 40;
  replied.turns.push_back(turn);
  state.sessions = {untouched, replied};
  normalize_task_state(state);
  EXPECT_EQ(state.sessions[1].last_reply_at, 40u);
  EXPECT_EQ(state.changed_sessions, std::unordered_set<Uuid>{replied.id});
}

}  // namespace
}  // namespace orvo::store
