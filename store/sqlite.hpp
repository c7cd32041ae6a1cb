#pragma once

// A thin RAII layer over SQLite's C API: a connection, a prepared statement
// and a transaction. Every failure carries SQLite's own text as its message
// and the extended result code as its error code (category "sqlite"). Values
// always go in through bindings, never into the SQL text.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace orvo::store::sqlite {

// The category of SQLite's extended result codes.
const std::error_category& category();

class Statement;

class Connection {
 public:
  // Opens the file at `path` with the given SQLITE_OPEN_* flags. The path is
  // always a plain file name, never a URI.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  // Runs a batch of statements as SQLite's exec does.
  Result<void> execute(const char* sql);
  Result<Statement> prepare(std::string_view sql);

  // The last failure on this connection, with `rc` as its code.
  Error error(int rc) const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement. Column accessors take 0-based indexes, bindings
// 1-based ones, as SQLite does.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Rewinds for another run; bindings stay.
  void reset() { sqlite3_reset(stmt_.get()); }

  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL, ...
  int column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }
  std::int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
  // The column's bytes as they are stored; valid until the next step.
  std::string_view column_bytes(int column) const;
  // The column when it holds text that is valid UTF-8, else nothing.
  std::optional<std::string_view> column_utf8(int column) const;
  // The same, failing with "Invalid column type Null at index: 0, name: data"
  // or "invalid UTF-8 in column data at index: 0" for a column named `name`.
  Result<std::string_view> column_text(int column, std::string_view name) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc);
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// A transaction that rolls back when it goes out of scope uncommitted.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection, const char* begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback(); }

  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace orvo::store::sqlite
