/*
 * Exercises load_session_details, which completes a session known only by its summary from the
 * session_details record and the messages rows of a SQLite file. Most tests create a Db, insert
 * rows through its helpers, call the load on a summary() and compare the outcome with that summary
 * or with stored_record(). The Db's store holds the open connection in its cache, and inserts and
 * load share it. Two tests depart from this: one points the store at a path that cannot be opened,
 * the other drops the cache and damages the file before loading.
 */
#include "store/session_details.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/task_database.hpp"
#include "json/json.hpp"
#include "protocol/session_normalize.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using namespace protocol;

constexpr const char* kTask = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "22222222-2222-4222-8222-222222222222";
constexpr const char* kProject = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kTurn = "33333333-3333-4333-8333-333333333333";

// The summary the start-up load makes of the task's row.
AgentSession summary() {
  AgentSession task;
  task.id = *Uuid::parse(kTask);
  task.project_id = *Uuid::parse(kProject);
  task.title = "New task";
  task.model = "gpt-5";
  task.provider = ProviderKind::codex;
  // The flag that makes the load do its work: with true the call succeeds without opening the
  // database.
  task.details_loaded = false;
  return task;
}

// A stored record that differs from the summary in everything it holds.
AgentSession stored_record() {
  AgentSession stored = summary();
  // The ids disagree with the row on purpose, so a load that copied them from the record would
  // show up as a changed id or project.
  stored.id = *Uuid::parse(kOther);
  stored.project_id = *Uuid::parse(kOther);
  stored.title = "Stored title";
  stored.model = "o3";
  stored.agent_preset = "reviewer";
  stored.runtime_mode = RuntimeMode::plan;
  stored.interaction_mode = InteractionMode::plan;
  stored.reasoning_effort = "high";
  stored.workspace = SessionWorkspace{};
  AgentTurn turn;
  turn.id = *Uuid::parse(kTurn);
  turn.started_at = 5;
  stored.turns.push_back(turn);
  // A message inside the record itself. Messages must come from the messages table, so this one
  // must not appear in a loaded session.
  Message stray;
  stray.id = *Uuid::parse(kOther);
  stray.content = "from the record";
  stored.messages.push_back(stray);
  return stored;
}

// A task database in a temporary folder, with a store pointing at it. Member order matters: path
// is built from dir and store from path, and destruction runs in reverse, so the store's
// connection closes before the folder object goes.
struct Db {
  test_support::TempDir dir;
  fs::path path = dir.path() / "app.db";
  TaskStore store{StorePaths{path, {}, {}, {}, {}}};

  // Runs one statement, opening the database on first use, and binds texts to ?1, ?2 and so on. A
  // failed ASSERT returns only from this helper: the test is marked failed, but the caller carries
  // on.
  void run(const char* sql, std::vector<std::string> texts = {}) {
    if (!store.cache) {
      ASSERT_TRUE(open_cache());
    }
    auto statement = store.cache->connection.prepare(sql);
    ASSERT_TRUE(statement) << statement.error().message();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // SQLite numbers parameters from 1, so texts[0] goes to ?1.
      ASSERT_TRUE(statement->bind_text(int(i) + 1, texts[i]));
    }
    auto done = statement->run();
    ASSERT_TRUE(done) << done.error().message();
  }
  bool open_cache() {
    auto connection = open_task_database(path);
    if (!connection) return false;
    // The connection moves into the store, so a later load on the same store finds the cache
    // already filled.
    store.cache.emplace(SaveCache{{}, {}, 0, 0, 0, std::move(*connection)});
    return true;
  }
  // The record is bound and not spliced into the SQL, so quotes in the JSON, or JSON that is cut
  // short, arrive unchanged.
  void details(const std::string& data) {
    run("INSERT INTO session_details VALUES(?1, ?2)", {kTask, data});
  }
  // Takes the values as raw SQL, so callers write their own quotes and can pass NULL or a value of
  // the wrong type. session_id and position come last so that a caller can append them to a row's
  // other values.
  void message(const std::string& values) {
    run(("INSERT INTO messages(id, turn_id, role, content, display_content, attachments, created_at, streaming, "
         "session_id, position) VALUES(" +
         values + ")")
            .c_str());
  }
};

std::string text_of(const AgentSession& record) { return *write_stored_agent_session(record); }

TEST(LoadSessionDetails, CompleteRecordReadsNothing) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // app.db would lie under a regular file: it cannot be opened.
  TaskStore store(StorePaths{dir.path() / "file" / "app.db", {}, {}, {}, {}});
  // The unopenable path exposes any database access. With details_loaded set, the load succeeds
  // and the cache stays empty; clearing the flag makes the same call fail, which proves that the
  // first success did not touch the file.
  AgentSession task = summary();
  task.details_loaded = true;
  EXPECT_TRUE(load_session_details(store, task));
  EXPECT_FALSE(store.cache);
  task.details_loaded = false;
  EXPECT_FALSE(load_session_details(store, task));
  EXPECT_FALSE(task.details_loaded);
}

TEST(LoadSessionDetails, StoredRecordAndMessagesMerge) {
  // One scenario: fill writes the rows, ok tells whether the load must succeed, and check inspects
  // the session afterwards, on failure too.
  struct Case {
    const char* name;
    std::function<void(Db&)> fill;
    bool ok;
    std::function<void(const AgentSession&)> check;
  };
  // The check lambdas capture this by reference, so it has to stay in scope for as long as the
  // cases run.
  const AgentSession before = summary();
  const Case cases[] = {
      {"no details row: complete as it is, messages unread",
       [](Db& db) { db.message("'44444444-4444-4444-8444-444444444444', NULL, 'user', 'hi', NULL, '[]', 1, 0, '" +
                               std::string(kTask) + "', 0"); },
       true,
       [&](const AgentSession& task) {
         // Comparing the whole session also proves that its messages stay empty, although the task
         // has a message row.
         AgentSession expected = before;
         expected.details_loaded = true;
         EXPECT_EQ(task, expected);
       }},
      {"trailing white space is allowed", [](Db& db) { db.details(text_of(stored_record()) + " \t\r\n"); }, true,
       [](const AgentSession& task) { EXPECT_EQ(task.turns.size(), 1u); }},
      {"trailing text is not", [](Db& db) { db.details(text_of(stored_record()) + " x"); }, false,
       [&](const AgentSession& task) { EXPECT_EQ(task, before); }},
      {"unreadable JSON", [](Db& db) { db.details("{\"id\":"); }, false,
       [&](const AgentSession& task) { EXPECT_EQ(task, before); }},
      {"summary columns stay, details are taken, the record's messages are not",
       [](Db& db) { db.details(text_of(stored_record())); }, true,
       [&](const AgentSession& task) {
         EXPECT_EQ(task.id, before.id);
         EXPECT_EQ(task.project_id, before.project_id);
         EXPECT_EQ(task.title, "New task");
         EXPECT_EQ(task.model, "gpt-5");
         EXPECT_EQ(task.runtime_mode, RuntimeMode::plan);
         EXPECT_EQ(task.interaction_mode, InteractionMode::plan);
         EXPECT_EQ(task.reasoning_effort, "high");
         EXPECT_EQ(task.turns, stored_record().turns);
         // A summary never carries a preset: the stored one survives.
         EXPECT_EQ(task.agent_preset, "reviewer");
         EXPECT_TRUE(task.messages.empty());
         EXPECT_TRUE(task.details_loaded);
       }},
      {"a legacy provider handle becomes the cursor",
       [](Db& db) {
         std::string text = text_of(stored_record());
         // Inserts the key just before the closing brace, the last character of the written
         // record, so the text stays one valid JSON object.
         text.insert(text.size() - 1, ",\"provider_session_id\":\"thread-7\"");
         db.details(text);
       },
       true,
       [](const AgentSession& task) {
         // The expected cursor comes from running the migration on an equal record, so this case
         // checks that the load applies it without fixing what a cursor looks like.
         AgentSession legacy = stored_record();
         legacy.provider_session_id = "thread-7";
         migrate_legacy_provider_handle(legacy);
         ASSERT_TRUE(legacy.provider_cursor);
         EXPECT_EQ(task.provider_cursor, legacy.provider_cursor);
       }},
  };
  for (const auto& c : cases) {
    // A fresh database for each case, so rows of one cannot reach the next.
    Db db;
    c.fill(db);
    AgentSession task = summary();
    auto loaded = load_session_details(db.store, task);
    EXPECT_EQ(loaded.has_value(), c.ok) << c.name << (loaded ? "" : ": " + loaded.error().message());
    if (!c.ok) {
      // Failing cases must report where the JSON broke. The column is left open because it differs
      // between the cases; the texts have no line break before the fault, so the line is 1.
      EXPECT_NE(loaded.error().message().find(" at line 1 column "), std::string::npos) << c.name;
    }
    c.check(task);
  }
}

TEST(LoadSessionDetails, InMemoryPresetWins) {
  Db db;
  db.details(text_of(stored_record()));
  AgentSession task = summary();
  // The stored record says "reviewer". A preset already set on the session has to survive the
  // load, unlike the empty one in the case table.
  task.agent_preset = "builder";
  ASSERT_TRUE(load_session_details(db.store, task));
  EXPECT_EQ(task.agent_preset, "builder");
}

// Of the eight rows for this task, three load: positions 1, 3 and 8. A wrong-case or empty role, a
// time that is text or negative, and an unreadable id each drop the row. An unreadable turn id or
// attachment list only empties that field.
TEST(LoadSessionDetails, MessageRowsAreReadSkippedOrMended) {
  Db db;
  db.details(text_of(stored_record()));
  const std::string task = std::string("'") + kTask + "'";
  const std::string attachment =
      "'[{\"path\":\"/a.png\",\"mention\":\"@a\",\"name\":\"a.png\",\"is_dir\":false,\"is_image\":true}]'";
  struct Row {
    const char* id;
    std::string rest;  // turn_id .. streaming
    int position;
  };
  // Inserted out of order: position 3 goes in first but must come out second, after position 1, so
  // the result cannot depend on insertion order.
  const Row rows[] = {
      {"'{AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA}'", "'not-a-uuid', 'user', 'braced upper id', NULL, 'nope', 1, 2", 3},
      {"'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb'",
       std::string("'") + kTurn + "', 'assistant', 'first', 'shown', " + attachment + ", 2, 0", 1},
      {"'cccccccc-cccc-4ccc-8ccc-cccccccccccc'", "NULL, 'User', 'wrong case', NULL, '[]', 1, 0", 2},
      {"'dddddddd-dddd-4ddd-8ddd-dddddddddddd'", "NULL, '', 'empty role', NULL, '[]', 1, 0", 4},
      {"'eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee'", "NULL, 'system', 'no time', NULL, '[]', 'soon', 0", 5},
      {"'ffffffff-ffff-4fff-8fff-ffffffffffff'", "NULL, 'system', 'negative time', NULL, '[]', -1, 0", 6},
      {"'not-an-id'", "NULL, 'user', 'bad id', NULL, '[]', 1, 0", 7},
      {"'12121212-1212-4121-8121-121212121212'", "NULL, 'system', 'last', NULL, '[]  ', 9, 0", 8},
  };
  for (const auto& row : rows) db.message(std::string(row.id) + ", " + row.rest + ", " + task + ", " +
                                          std::to_string(row.position));
  // Position 0 would put this row ahead of the others if the query did not filter by session.
  db.message("'34343434-3434-4343-8343-343434343434', NULL, 'user', 'other task', NULL, '[]', 1, 0, '" +
             std::string(kOther) + "', 0");

  AgentSession loaded = summary();
  ASSERT_TRUE(load_session_details(db.store, loaded));
  // ASSERT and not EXPECT, because the lines below index the vector.
  ASSERT_EQ(loaded.messages.size(), 3u);
  const Message& first = loaded.messages[0];
  EXPECT_EQ(first.content, "first");
  EXPECT_EQ(first.turn_id, Uuid::parse(kTurn).value());
  EXPECT_EQ(first.role, MessageRole::assistant);
  EXPECT_EQ(first.display_content, "shown");
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0].path, "/a.png");
  EXPECT_TRUE(first.attachments[0].is_image);
  EXPECT_EQ(first.created_at, 2u);
  EXPECT_FALSE(first.streaming);
  const Message& braced = loaded.messages[1];
  // The braced upper-case id compares equal to the plain lower-case form, since both parse to the
  // same Uuid.
  EXPECT_EQ(braced.id, Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa").value());
  EXPECT_FALSE(braced.turn_id);
  EXPECT_TRUE(braced.attachments.empty());
  EXPECT_TRUE(braced.streaming);  // any integer but 0
  EXPECT_EQ(loaded.messages[2].content, "last");
}

TEST(LoadSessionDetails, CorruptMessagesPageFailsTheCall) {
  Db db;
  db.details(text_of(stored_record()));
  // 400 rows with 200 characters of content each are at least 80,000 bytes, so the table spreads
  // over many 4096-byte pages.
  for (int i = 0; i < 400; ++i) {
    // 36 characters of UUID text and the terminator. The counter fills the first group, so row 399
    // starts with 0000018f.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    db.message(std::string("'") + id + "', NULL, 'user', '" + std::string(200, 'x') + "', NULL, '[]', 1, 0, '" +
               kTask + "', " + std::to_string(i));
  }
  std::int64_t root = 0;
  {
    // The inner block ends the statement before the cache is reset, so that nothing still holds
    // the connection when it closes.
    auto query = db.store.cache->connection.prepare("SELECT rootpage FROM sqlite_master WHERE name = 'messages'");
    ASSERT_TRUE(query && query->step().value_or(false));
    root = query->column_int64(0);
  }
  db.store.cache.reset();  // the last connection folds the WAL into the file
  // With a WAL left behind, its newer copy of the page could hide the bytes written below.
  ASSERT_FALSE(fs::exists(db.path.string() + "-wal"));
  {
    int fd = ::open(db.path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char garbage[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // SQLite counts pages from 1, so page 3 starts at byte 8192. The eight bytes overwrite the
    // start of the table's root page, whose first byte gives the page type, and 0xff is not a
    // valid type.
    ASSERT_EQ(::pwrite(fd, garbage, sizeof garbage, (root - 1) * 4096), 8);
    ::close(fd);
  }

  AgentSession task = summary();
  auto loaded = load_session_details(db.store, task);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code().category().name(), std::string("sqlite"));
  // The low byte of an extended SQLite result code is its primary code, so any kind of corruption
  // error matches.
  EXPECT_EQ(loaded.error().code().value() & 0xff, SQLITE_CORRUPT);
  // A failure while reading messages must leave none behind, and the flag stays false so that a
  // later call tries again.
  EXPECT_TRUE(task.messages.empty());
  EXPECT_FALSE(task.details_loaded);
  // The details were taken before the messages failed.
  EXPECT_EQ(task.turns.size(), 1u);
}

}  // namespace
}  // namespace orvo::store
