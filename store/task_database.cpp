#include "store/task_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "platform/files.hpp"

namespace orvo::store {

namespace fs = std::filesystem;

namespace {

// The breakpoint markers start with two hyphens, an SQL comment up to the line end, so exec passes
// over them. The line break after a marker is needed: without it the next statement would be
// swallowed.
constexpr std::string_view init_sql =
    "CREATE TABLE `messages` (\r\n"
    "\t`id` text PRIMARY KEY NOT NULL,\r\n"
    "\t`session_id` text NOT NULL,\r\n"
    "\t`turn_id` text,\r\n"
    "\t`position` integer NOT NULL,\r\n"
    "\t`role` text NOT NULL,\r\n"
    "\t`content` text NOT NULL,\r\n"
    "\t`created_at` integer NOT NULL,\r\n"
    "\t`streaming` integer NOT NULL\r\n"
    ");\r\n"
    "--> statement-breakpoint\r\n"
    "CREATE INDEX `messages_by_session` ON `messages` (`session_id`,`position`);--> statement-breakpoint\r\n"
    "CREATE TABLE `projects` (\r\n"
    "\t`id` text PRIMARY KEY NOT NULL,\r\n"
    "\t`name` text NOT NULL,\r\n"
    "\t`path` text NOT NULL,\r\n"
    "\t`position` integer NOT NULL,\r\n"
    "\t`created_at` integer NOT NULL\r\n"
    ");\r\n"
    "--> statement-breakpoint\r\n"
    "CREATE TABLE `session_details` (\r\n"
    "\t`session_id` text PRIMARY KEY NOT NULL,\r\n"
    "\t`data` text NOT NULL\r\n"
    ");\r\n"
    "--> statement-breakpoint\r\n"
    "CREATE TABLE `sessions` (\r\n"
    "\t`id` text PRIMARY KEY NOT NULL,\r\n"
    "\t`project_id` text NOT NULL,\r\n"
    "\t`title` text NOT NULL,\r\n"
    "\t`provider` text NOT NULL,\r\n"
    "\t`model` text,\r\n"
    "\t`status` text NOT NULL,\r\n"
    "\t`created_at` integer NOT NULL,\r\n"
    "\t`updated_at` integer NOT NULL,\r\n"
    "\t`last_reply_at` integer\r\n"
    ");\r\n"
    "--> statement-breakpoint\r\n"
    "CREATE INDEX `sessions_by_project` ON `sessions` (`project_id`,`updated_at`);--> statement-breakpoint\r\n"
    "CREATE INDEX `sessions_by_updated_at` ON `sessions` (`updated_at`);--> statement-breakpoint\r\n"
    "CREATE INDEX `sessions_by_last_reply_at` ON `sessions` (`last_reply_at`);";

// Right-hand sides see the row as it was before the update, so the old title reaches auto_title
// although the same statement overwrites title. 'Fix login' becomes auto_title 'Fix login'; 'New
// task' or blanks give NULL.
constexpr std::string_view auto_title_sql =
    "ALTER TABLE `sessions` ADD `auto_title` text;--> statement-breakpoint\r\n"
    "UPDATE `sessions`\r\n"
    "SET `auto_title` = CASE\r\n"
    "        WHEN trim(`title`) <> '' AND `title` <> 'New task' THEN `title`\r\n"
    "        ELSE NULL\r\n"
    "    END,\r\n"
    "    `title` = 'New task';\r\n";

// SQLite adds a NOT NULL column only with a non-null default; messages already stored thus get an
// empty attachment list.
constexpr std::string_view message_display_sql =
    "ALTER TABLE `messages` ADD `display_content` text;--> statement-breakpoint\r\n"
    "ALTER TABLE `messages` ADD `attachments` text DEFAULT '[]' NOT NULL;";

// Order matters: the later entries alter tables the first one creates. An applied entry is
// recorded under its tag, so a renamed one would run again.
constexpr std::array<DatabaseMigration, 3> migrations = {{
    {"0000_init", init_sql},
    {"0001_clear_sugar_man", auto_title_sql},
    {"0002_cute_miracleman", message_display_sql},
}};

// The file is made before SQLite sees it so that it, and the -wal and -shm
// files SQLite gives the same mode, are private to the user from the start.
Result<void> create_private_file(const fs::path& path) {
  // With neither O_TRUNC nor O_EXCL, an existing database opens unharmed; the mode takes effect
  // just when the file is created here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  ::close(fd);
  return {};
}

Result<bool> is_applied(sqlite::Connection& connection, std::string_view tag) {
  auto query = ORVO_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM migrations WHERE tag = ?1)"));
  ORVO_TRY_VOID(query.bind_text(1, tag));
  if (!ORVO_TRY(query.step())) return false;
  return query.column_int64(0) != 0;
}

// Schema changes are transactional in SQLite, so an early return lets the transaction's destructor
// undo the text and its bookkeeping row together.
Result<void> apply_migration(sqlite::Connection& connection, const DatabaseMigration& migration) {
  auto transaction = ORVO_TRY(sqlite::Transaction::begin(connection));
  // The texts are NUL-free literals; a std::string gives exec its terminator.
  if (auto done = connection.execute(std::string(migration.sql).c_str()); !done) {
    const Error& cause = done.error();
    return fail(Error("migration " + std::string(migration.tag) + " failed: " + cause.message(), cause.code()));
  }
  auto seconds = static_cast<std::int64_t>(unix_seconds(std::chrono::system_clock::now()));
  auto insert = ORVO_TRY(connection.prepare("INSERT INTO migrations(tag, applied_at) VALUES(?1, ?2)"));
  ORVO_TRY_VOID(insert.bind_text(1, migration.tag));
  ORVO_TRY_VOID(insert.bind_int64(2, seconds));
  ORVO_TRY_VOID(insert.run());
  return transaction.commit();
}

}  // namespace

const char* const migrations_table_sql =
    "CREATE TABLE IF NOT EXISTS migrations (\n"
    "         tag        TEXT PRIMARY KEY,\n"
    "         applied_at INTEGER NOT NULL\n"
    "     )";

std::span<const DatabaseMigration> database_migrations() { return migrations; }

Result<std::size_t> apply_database_migrations(sqlite::Connection& connection) {
  ORVO_TRY_VOID(connection.execute(migrations_table_sql));
  std::size_t applied = 0;
  for (const auto& migration : migrations) {
    if (ORVO_TRY(is_applied(connection, migration.tag))) continue;
    // A failure ends the loop, but earlier migrations stay committed, so the next call resumes at
    // the failed one.
    ORVO_TRY_VOID(apply_migration(connection, migration));
    ++applied;
  }
  return applied;
}

Result<sqlite::Connection> open_task_database(const fs::path& database_path) {
  if (database_path.has_parent_path()) ORVO_TRY_VOID(platform::create_private_dirs(database_path.parent_path()));
  ORVO_TRY_VOID(create_private_file(database_path));
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock: callers must keep it to one thread
  // at a time.
  auto connection = ORVO_TRY(sqlite::Connection::open(
      database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(connection.handle(), 5000);
  ORVO_TRY_VOID(connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
  ORVO_TRY_VOID(apply_database_migrations(connection));
  return connection;
}

}  // namespace orvo::store
