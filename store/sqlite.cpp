/*
 * Wraps SQLite's C interface so that failures come back as Error values with SQLite's message and
 * result code. A Connection prepares Statements, which are bound, stepped and then read column by
 * column. Transaction brackets work on a Connection and is ended by commit or rollback. Statements
 * fetch their error text from the connection's handle, so the connection has to outlive them.
 */
#include "store/sqlite.hpp"

#include <string>

#include "base/unicode.hpp"

namespace orvo::store::sqlite {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

}  // namespace

const std::error_category& category() {
  // Error categories compare by address, so SQLite codes must share this one object to compare
  // equal.
  static const Category instance;
  return instance;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A handle comes back even from most failures, holding the error text; it
  // is closed with the Connection either way.
  Connection connection(db);
  if (rc != SQLITE_OK) {
    // With no handle there is nowhere to read a message from, so the general text for the code is
    // used.
    if (db == nullptr) return fail(Error(sqlite3_errstr(rc), std::error_code(rc, category())));
    // Extended codes are not switched on yet at this point, so the detailed one is asked for
    // explicitly.
    return fail(connection.error(sqlite3_extended_errcode(db)));
  }
  // From here on result codes may carry detail in their higher bits; comparing one with a primary
  // code needs the low byte only.
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Error Connection::error(int rc) const {
  // The message describes the latest call on this handle, so it must be taken before another call
  // replaces it.
  return Error(sqlite3_errmsg(db_.get()), std::error_code(rc, category()));
}

Result<void> Connection::execute(const char* sql) {
  // exec's own message copy is dropped: the connection keeps the same text.
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; the null last argument discards where the
  // rest begins.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error(rc));
  }
  return Statement(db_.get(), stmt);
}

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return fail(Error(sqlite3_errmsg(db_), std::error_code(rc, category())));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // away afterwards.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(Error(sqlite3_errmsg(db_), std::error_code(rc, category())));
}

Result<void> Statement::run() {
  // Steps to the end, discarding rows, since a statement's work may be finished only when stepping
  // reports done.
  while (ORVO_TRY(step())) {
  }
  return {};
}

std::string_view Statement::column_bytes(int column) const {
  // The text pointer first, then its length, as SQLite asks.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column));
  // The view points into SQLite's own memory and lasts only until the next step or the statement's
  // end; callers copy what they keep. A NULL column gives an empty view.
  return text == nullptr ? std::string_view() : std::string_view(text, size);
}

std::optional<std::string_view> Statement::column_utf8(int column) const {
  // The type is tested before the text is fetched, because fetching converts: an integer 5 would
  // otherwise pass as "5".
  if (column_type(column) != SQLITE_TEXT) return std::nullopt;
  std::string_view text = column_bytes(column);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Text";
  }
}

}  // namespace

// Applies the same two tests as column_utf8 but says which one failed, as in "Invalid column type
// Null at index: 0, name: data".
Result<std::string_view> Statement::column_text(int column, std::string_view name) const {
  const int type = column_type(column);
  if (type != SQLITE_TEXT)
    return fail(std::string("Invalid column type ") + storage_type_name(type) + " at index: " +
                std::to_string(column) + ", name: " + std::string(name));
  std::string_view text = column_bytes(column);
  if (!is_valid_utf8(text))
    return fail("invalid UTF-8 in column " + std::string(name) + " at index: " + std::to_string(column));
  return text;
}

Result<Transaction> Transaction::begin(Connection& connection, const char* begin_sql) {
  // The Transaction is built only after the begin statement succeeds, so a failed begin leaves
  // nothing to roll back.
  ORVO_TRY_VOID(connection.execute(begin_sql));
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  // Cleared first so that a rollback after a successful commit does nothing. The pointer is used
  // without a null test, so commit needs a transaction that is still open.
  Connection* connection = std::exchange(connection_, nullptr);
  auto done = connection->execute("COMMIT");
  if (!done) {
    // A failed COMMIT can leave the transaction open, so the pointer is put back for rollback to
    // use. The commit's own error is already held in done.
    connection_ = connection;
    rollback();
  }
  return done;
}

void Transaction::rollback() {
  // Taking the pointer out makes a second rollback a no-op.
  if (Connection* connection = std::exchange(connection_, nullptr)) {
    // Fails only when SQLite already ended the transaction itself.
    (void)connection->execute("ROLLBACK");
  }
}

}  // namespace orvo::store::sqlite
