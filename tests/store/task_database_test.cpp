/*
 * Checks that open_task_database brings a file to the current schema, whether it is new, holds
 * only the first migration, or was left by a killed process. Tests prepare and inspect files
 * through raw_open, which applies no migrations, and compare query results as lists of text from
 * column(). The last test forks processes that migrate a large database, kills them at random
 * moments and requires each migration to be there entirely or not at all.
 */
#include "store/task_database.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;

// Opens the file without migrating it, so a test can set up or look at a state that
// open_task_database would change.
sqlite::Connection raw_open(const fs::path& path) {
  auto connection = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection) << connection.error().message();
  return std::move(*connection);
}

void exec(sqlite::Connection& db, const std::string& sql) {
  auto done = db.execute(sql.c_str());
  ASSERT_TRUE(done) << done.error().message() << " in " << sql;
}

// Every row of a one-column query, as text ("NULL" for NULL).
std::vector<std::string> column(sqlite::Connection& db, const std::string& sql) {
  std::vector<std::string> out;
  auto query = db.prepare(sql);
  // Errors come back as a single "error: ..." entry, so a comparison fails with the message in
  // view. expect_whole_migrations relies on that prefix to recognise a missing table.
  if (!query) return {"error: " + query.error().message()};
  while (true) {
    auto row = query->step();
    if (!row) return {"error: " + row.error().message()};
    if (!*row) break;
    out.push_back(query->column_type(0) == SQLITE_NULL ? "NULL" : std::string(query->column_bytes(0)));
  }
  return out;
}

// A database as the first version left it: the initial schema and its row.
void make_init_only(const fs::path& path) {
  auto db = raw_open(path);
  exec(db, migrations_table_sql);
  // Applies only the first migration and records its tag, so a later open takes it as done and
  // continues with the second. The connection closes on return, leaving the file free to be copied
  // or reopened.
  exec(db, std::string(database_migrations()[0].sql));
  exec(db, "INSERT INTO migrations(tag, applied_at) VALUES('0000_init', 1700000000)");
}

TEST(TaskDatabase, FreshFolderGetsEveryMigrationStampedInSeconds) {
  test_support::TempDir dir;
  // Neither parent folder exists yet: the open has to create them, and the mode of the inner one
  // is checked below.
  const fs::path path = dir.path() / "data" / "Tindlewharf" / "app.db";
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto connection = open_task_database(path);
  ASSERT_TRUE(connection) << connection.error().message();

  EXPECT_EQ(column(*connection, "SELECT tag FROM migrations ORDER BY rowid"),
            (std::vector<std::string>{"0000_init", "0001_clear_sugar_man", "0002_cute_miracleman"}));
  for (const auto& stamp : column(*connection, "SELECT applied_at FROM migrations")) {
    // A stamp in milliseconds would be about a thousand times larger and break the upper bound.
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), before + 60);  // seconds, not milliseconds
  }
  EXPECT_EQ(column(*connection, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // The messages table ends with the columns the later migrations added.
  EXPECT_EQ(column(*connection, "SELECT name FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id", "session_id", "turn_id", "position", "role", "content", "created_at",
                                      "streaming", "display_content", "attachments"}));

  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The WAL is looked at while the connection is still open, because SQLite removes it when the
  // last connection closes.
  ASSERT_EQ(::stat((path.string() + "-wal").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TaskDatabase, InitOnlyFileGetsTheLaterMigrationsOnce) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "app.db";
  make_init_only(path);
  {
    auto db = raw_open(path);
    // Rows in the old column layout, without auto_title, display_content or attachments. The four
    // titles are a real one, the default, an empty one and one of spaces only.
    exec(db,
         "INSERT INTO messages VALUES('m1', 's1', NULL, 0, 'user', 'hi', 5, 0);"
         "INSERT INTO sessions VALUES('s1', 'p', 'Fix the parser', 'codex', NULL, 'idle', 1, 2, NULL);"
         "INSERT INTO sessions VALUES('s2', 'p', 'New task', 'codex', NULL, 'idle', 1, 2, NULL);"
         "INSERT INTO sessions VALUES('s3', 'p', '', 'codex', NULL, 'idle', 1, 2, NULL);"
         "INSERT INTO sessions VALUES('s4', 'p', '   ', 'codex', NULL, 'idle', 1, 2, NULL);");
  }
  auto connection = open_task_database(path);
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_EQ(column(*connection, "SELECT tag FROM migrations ORDER BY rowid"),
            (std::vector<std::string>{"0000_init", "0001_clear_sugar_man", "0002_cute_miracleman"}));
  EXPECT_EQ(column(*connection, "SELECT attachments FROM messages"), std::vector<std::string>{"[]"});
  EXPECT_EQ(column(*connection, "SELECT display_content FROM messages"), std::vector<std::string>{"NULL"});
  // Every title becomes the default, and only a real title moves to auto_title: "Fix the parser"
  // is kept there, while the default, empty and blank ones give NULL.
  EXPECT_EQ(column(*connection, "SELECT title FROM sessions ORDER BY id"),
            (std::vector<std::string>(4, "New task")));
  EXPECT_EQ(column(*connection, "SELECT auto_title FROM sessions ORDER BY id"),
            (std::vector<std::string>{"Fix the parser", "NULL", "NULL", "NULL"}));

  const auto schema = column(*connection, "SELECT sql FROM sqlite_master ORDER BY name");
  // A second run on the migrated database must apply nothing and leave the schema text as it was.
  auto applied = apply_database_migrations(*connection);
  ASSERT_TRUE(applied);
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(column(*connection, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST(TaskDatabase, FailingMigrationNamesItsTagAndLeavesNoRow) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "app.db";
  make_init_only(path);
  {
    auto db = raw_open(path);
    // Adds by hand the column that the second migration adds, so its ALTER fails on a duplicate
    // name.
    exec(db, "ALTER TABLE sessions ADD auto_title text");
  }
  auto connection = open_task_database(path);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(),
            "migration 0001_clear_sugar_man failed: duplicate column name: auto_title");
  // Opened raw, since open_task_database would try the failing migration again. Only the first tag
  // may be recorded.
  auto db = raw_open(path);
  EXPECT_EQ(column(db, "SELECT tag FROM migrations"), std::vector<std::string>{"0000_init"});
}

// The marker starts with two dashes, which SQL reads as a comment up to the end of the line.
// Running each migration with and without its markers must therefore build the same schema.
TEST(TaskDatabase, StatementMarkersAreOnlyComments) {
  test_support::TempDir dir;
  auto with = raw_open(dir.path() / "with.db");
  auto without = raw_open(dir.path() / "without.db");
  for (const auto& migration : database_migrations()) {
    std::string text(migration.sql);
    exec(with, text);
    for (auto at = text.find("--> statement-breakpoint"); at != std::string::npos;
         at = text.find("--> statement-breakpoint"))
      text.erase(at, std::string_view("--> statement-breakpoint").size());
    exec(without, text);
  }
  const char* schema = "SELECT name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(column(with, schema), column(without, schema));
}

// What a reopen finds of the two later migrations; each must be all or none.
void expect_whole_migrations(const fs::path& path, int& completed) {
  auto db = raw_open(path);  // a plain open recovers the WAL of the killed writer
  auto tags = column(db, "SELECT tag FROM migrations");
  if (!tags.empty() && tags.front().starts_with("error:")) tags.clear();  // killed before the table existed
  // Counting to exactly one means a tag recorded twice does not pass as applied.
  const bool has_0001 = std::ranges::count(tags, "0001_clear_sugar_man") == 1;
  const bool has_0002 = std::ranges::count(tags, "0002_cute_miracleman") == 1;
  const auto session_columns = column(db, "SELECT name FROM pragma_table_info('sessions')");
  const auto message_columns = column(db, "SELECT name FROM pragma_table_info('messages')");
  // The test fills the table with titles "Task number N", none equal to the default. Before 0001
  // all 200000 are old titles and after it none is; any number between would be a half-done
  // update.
  const auto old_titles = column(db, "SELECT count(*) FROM sessions WHERE title <> 'New task'");
  // The tag and the schema change must agree: a column without its tag would make the next open
  // fail on a duplicate, and a tag without its column would never be repaired.
  EXPECT_EQ(has_0001, std::ranges::count(session_columns, "auto_title") == 1);
  EXPECT_EQ(old_titles, std::vector<std::string>{has_0001 ? "0" : "200000"});
  EXPECT_EQ(has_0002, std::ranges::count(message_columns, "attachments") == 1);
  // Migrations apply in order, so 0002 without 0001 is not a valid state.
  EXPECT_TRUE(has_0001 || !has_0002);
  if (has_0002) ++completed;
}

TEST(TaskDatabase, KilledMigrationLeavesTheFileWholeBeforeOrAfter) {
  test_support::TempDir dir;
  const fs::path pristine = dir.path() / "pristine.db";
  make_init_only(pristine);
  {
    auto db = raw_open(pristine);
    // One transaction for all the inserts; otherwise each of the 200000 would commit by itself and
    // take far longer. That many rows make the title update slow enough for kills to land inside
    // it.
    exec(db, "BEGIN");
    auto insert = db.prepare("INSERT INTO sessions VALUES(?1, 'p', ?2, 'codex', NULL, 'idle', 1, ?3, NULL)");
    ASSERT_TRUE(insert);
    for (int i = 0; i < 200000; ++i) {
      ASSERT_TRUE(insert->bind_text(1, "task-" + std::to_string(i)));
      ASSERT_TRUE(insert->bind_text(2, "Task number " + std::to_string(i)));
      ASSERT_TRUE(insert->bind_int64(3, i));
      ASSERT_TRUE(insert->run());
      // Returns the statement to its start so that it can be bound and run again.
      insert->reset();
    }
    exec(db, "COMMIT");
  }
  const fs::path path = dir.path() / "app.db";
  auto fresh_copy = [&] {
    // The side files go too, because a WAL left by a killed writer belongs to the previous copy
    // and must not meet the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    fs::copy_file(pristine, path);
  };

  // How long a whole migration takes here, so that kills spread over it.
  fresh_copy();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_task_database(path));
  const auto full = std::chrono::steady_clock::now() - start;

  // The fixed seed repeats the same fractions of the measured time on each run. They reach 1.1, so
  // a kill may also come after the migration is done.
  std::mt19937 random(12345);
  int completed = 0;
  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    fresh_copy();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = open_task_database(path);
      ::_exit(opened ? 0 : 1);
    }
    // Not a wait for an event: the moment of the kill, picked at random
    // across the migration's length.
    std::this_thread::sleep_for(full * std::uniform_real_distribution<double>(0.0, 1.1)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that its locks are released before the file is
    // inspected.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expect_whole_migrations(path, completed);
  }
  // Some kills must have cut the migration short for the test to mean anything.
  EXPECT_LT(completed, rounds);

  // Whatever the kills left, the next open finishes the job.
  auto finished = open_task_database(path);
  ASSERT_TRUE(finished) << finished.error().message();
  // This call raises completed once more, which does no harm because the count was compared with
  // rounds before it.
  expect_whole_migrations(path, completed);
  // Three rows mean that finishing the job did not record a migration twice.
  EXPECT_EQ(column(*finished, "SELECT count(*) FROM migrations"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace orvo::store
