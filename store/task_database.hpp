#pragma once

// The task database app.db: opening it and bringing its schema up to date.
// The schema exists only in the migration texts below; everything that reads
// or writes the tables follows them.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace orvo::store {

struct DatabaseMigration {
  std::string_view tag;
  // Applied exactly as stored, as one batch: the texts match those earlier
  // versions applied, line ends and statement markers included.
  std::string_view sql;
};

// The migrations in the order they apply.
std::span<const DatabaseMigration> database_migrations();

// The bookkeeping table's statement, run before any migration.
extern const char* const migrations_table_sql;

// Opens app.db (creating it and its folders, private to the user, when
// missing) in WAL mode with a 5 s busy timeout, and applies the migrations it
// lacks. The caller owns the connection.
Result<sqlite::Connection> open_task_database(const std::filesystem::path& database_path);

// Applies each migration that has no row in `migrations`, each in a
// transaction of its own together with its row; returns how many it applied.
Result<std::size_t> apply_database_migrations(sqlite::Connection& connection);

}  // namespace orvo::store
